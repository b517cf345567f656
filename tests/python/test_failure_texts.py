"""What the failure texts say, each produced by a real fault: they name the
cause a user or a support desk can act on, and never the token or the
account's credentials.

The base address is read once per process, so the network faults are tried
in a fresh host process each; the disk faults happen in this one.
"""

import json
import os
import socket
import subprocess
import threading
from pathlib import Path

import pytest
from conftest import ACCOUNT, QT6, run_in_host
from test_download import DOWNLOAD_ROUTE, Download

HEALTH_CONNECTION_ERROR = "Kolvaren Update Error: Health ConnectionError"

# Health check, both requests of the check and a download, against one base address.
PROBE = """
import json, sys, time
import tvlib
from PySide{qt}.QtWidgets import QApplication

app = QApplication([])
upd = sys.modules["tvlib.tvupd"]
tvlib.tvupd(True)
texts = {{}}
worker = upd.KolvarenUpdater.CheckWorker()
requests = {{
    "token": lambda: worker.generate_jwt_token({email!r}, {key!r}),
    "release": lambda: worker.get_latest_release({token!r}, "pro", {email!r}, 0),
}}
for name, request in requests.items():
    try:
        request()
        texts[name] = None
    except Exception as e:
        texts[name] = str(e)
errors = []
package = "releases/2.4.0/kolvaren-2.4.0.ms"
download = upd.KolvarenUpdater.DownloadWorker(package, {token!r}, "2.4.0")
download.error_occurred.connect(errors.append)
download.start()
deadline = time.monotonic() + 30
while not errors and time.monotonic() < deadline:
    app.processEvents()
    time.sleep(0.005)
texts["download"] = errors[0] if errors else None
print(json.dumps(texts))
"""

NO_PROXY = {name: "" for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")}


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe(base_url: str, ca_bundle: str, **env) -> dict:
    code = PROBE.format(
        qt="6" if QT6 else "2",
        email=ACCOUNT["email"],
        key=ACCOUNT["license_key"],
        token=TOKEN,
    )
    settings = {**NO_PROXY, "no_proxy": "", "NO_PROXY": "", **env}
    settings.update(KOLVAREN_BASE_URL=base_url, KOLVAREN_CA_BUNDLE=ca_bundle)
    result = run_in_host(code, env=settings)
    assert result.returncode == 0, result.stderr
    *console, report = result.stdout.strip().splitlines()
    texts = json.loads(report)
    texts["health"] = "\n".join(console)
    for text in texts.values():
        for secret in SECRETS:
            assert secret not in text
    assert texts["download"].startswith("Download Error: ")
    return texts


# Looks like a token; it must appear in no text although it is in the URL path.
TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.S3CR3T-T0K3N"
SECRETS = (TOKEN, ACCOUNT["license_key"], ACCOUNT["email"])


class Proxy407:
    """An HTTP proxy that wants credentials for every tunnel."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.tunnels: list[bytes] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    piece = conn.recv(4096)
                    if not piece:
                        break
                    request += piece
                self.tunnels.append(request.split(b"\r\n", 1)[0])
                conn.sendall(
                    b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                    b'Proxy-Authenticate: Basic realm="office"\r\n'
                    b"Content-Length: 0\r\n\r\n"
                )

    def close(self):
        self.listener.close()


@pytest.fixture(scope="module")
def services(catalogue):
    """One stand-in service per broken certificate."""
    from releaseservice import ReleaseService

    started = {}
    try:
        for mode in ("untrusted", "wrong_host", "expired"):
            started[mode] = ReleaseService(catalogue=catalogue, tls=mode).start()
        yield started
    finally:
        for svc in started.values():
            svc.stop()


def each_text(texts):
    return [texts["token"], texts["release"], texts["download"].removeprefix("Download Error: ")]


class TestNetworkFaults:
    def test_a_name_that_does_not_resolve(self, service):
        texts = probe("https://releases.kolvaren.invalid", service.ca_pem_path)
        assert texts["health"] == HEALTH_CONNECTION_ERROR
        for text in each_text(texts):
            assert text.startswith("could not resolve the host name 'releases.kolvaren.invalid'")

    def test_a_refused_port(self, service):
        port = closed_port()
        texts = probe(f"https://127.0.0.1:{port}", service.ca_pem_path)
        assert texts["health"] == HEALTH_CONNECTION_ERROR
        for text in each_text(texts):
            assert text == f"connection refused by 127.0.0.1 port {port}"

    @pytest.mark.parametrize(
        ("mode", "says"),
        [
            ("untrusted", "is not trusted"),
            ("wrong_host", "is not valid for the host name '127.0.0.1'"),
            ("expired", "has expired"),
        ],
    )
    def test_certificates_that_do_not_verify(self, services, mode, says, record_property):
        svc = services[mode]
        record_property("figure.faults.tls", 4)  # health, token, release, download
        texts = probe(svc.base_url, svc.ca_pem_path)
        assert texts["health"] == HEALTH_CONNECTION_ERROR
        for text in each_text(texts):
            assert text.startswith(f"TLS certificate of 127.0.0.1 port {svc.port} {says}")
        advice = "name its CA certificate file (PEM) in the environment variable KOLVAREN_CA_BUNDLE"
        assert (advice in texts["token"]) == (mode == "untrusted")
        assert ("made for another host" in texts["token"]) == (mode == "wrong_host")
        assert ("check the computer's date and time" in texts["token"]) == (mode == "expired")
        assert svc.requests == []

    def test_a_proxy_that_wants_credentials(self, service):
        proxy = Proxy407()
        try:
            texts = probe(
                service.base_url,
                service.ca_pem_path,
                https_proxy=f"http://127.0.0.1:{proxy.port}",
            )
        finally:
            proxy.close()
        assert texts["health"] == HEALTH_CONNECTION_ERROR
        for text in each_text(texts):
            assert text.startswith(
                "the proxy asks for authentication (407 Proxy Authentication Required) "
                f"before it opens a tunnel to 127.0.0.1 port {service.port}; "
            )
        assert len(proxy.tunnels) == 4  # health, token, release, download
        assert all(t.startswith(b"CONNECT 127.0.0.1:") for t in proxy.tunnels)

    def test_a_proxy_that_refuses_the_connection(self, service):
        port = closed_port()
        texts = probe(service.base_url, service.ca_pem_path, https_proxy=f"http://127.0.0.1:{port}")
        assert texts["health"] == HEALTH_CONNECTION_ERROR
        for text in each_text(texts):
            assert text == (
                f"connection refused by the proxy at 127.0.0.1 port {port} "
                f"(the proxy for 127.0.0.1 port {service.port})"
            )


@pytest.mark.slow
def test_a_check_that_waits_too_long_for_data_names_the_limit(
    tvupd_module, qtbot, svc, record_property
):
    svc.script("/license/generate-jwt", delay=12)
    record_property("figure.faults.stall", 1)
    worker = tvupd_module.KolvarenUpdater.CheckWorker()
    with pytest.raises(TimeoutError) as raised:
        worker.generate_jwt_token(ACCOUNT["email"], ACCOUNT["license_key"])
    assert str(raised.value) == f"no data received from 127.0.0.1 port {svc.port} for 10 seconds"


# -- the download folder ---------------------------------------------------------------


@pytest.fixture
def download(tvupd_module, qtbot, host, svc):
    worker_class = tvupd_module.KolvarenUpdater.DownloadWorker
    token = svc.issue_token(ACCOUNT["email"], "pro")

    def run():
        error = Download(worker_class, qtbot, "releases/2.4.0/pkg.ms", token).error
        assert token not in error
        return error

    return run


@pytest.fixture
def folder(host) -> Path:
    return Path(host.tempdir) / "Kolvaren"


@pytest.fixture
def small_disk(folder):
    """Mounts a tmpfs on the download folder (root only); `options` as for mount -o."""
    mounted = []

    def mount(options: str) -> Path:
        folder.mkdir(exist_ok=True)
        try:
            result = subprocess.run(
                # A tmpfs root is 1777 unless told: a folder open to everyone.
                ["mount", "-t", "tmpfs", "-o", f"{options},mode=700", "tvlib-test", str(folder)],
                capture_output=True,
                text=True,
            )
        except FileNotFoundError:
            pytest.skip("no mount command")
        if result.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {result.stderr.strip()}")
        mounted.append(folder)
        return folder

    yield mount
    for path in mounted:
        subprocess.run(["umount", str(path)], check=True)


class TestDiskFaults:
    def test_a_full_disk(self, download, svc, small_disk):
        # The package is written beside its target and renamed, so the disk
        # itself must fill up: a tmpfs smaller than the package.
        target = small_disk("size=64k") / "pkg.ms"
        svc.script(DOWNLOAD_ROUTE, body=b"x" * 200_000)
        assert download() == (
            f"Download Error: cannot write {target}: No space left on device (the disk is full)"
        )
        assert list(target.parent.iterdir()) == []

    @pytest.mark.parametrize("options", ["size=64k", "size=64k,ro"])
    def test_a_disk_fault_leaves_the_account_record_alone(
        self, runs, svc, host, account_file, small_disk, options, capsys
    ):
        small_disk(options)
        svc.script(DOWNLOAD_ROUTE, body=b"x" * 200_000)
        before = account_file.read_bytes()
        runs.run_to_end(True)
        assert "Download Error: cannot " in capsys.readouterr().out
        assert account_file.read_bytes() == before
        assert host.filein_log == []

    def test_an_announced_length_above_the_size_limit(self, download, svc, folder):
        # The limit is 1 GiB; the reply announces 8 MiB more and is refused
        # from its head: not a byte of it reaches the disk.
        announced = 1073741824 + 8 * 1024 * 1024
        svc.script(DOWNLOAD_ROUTE, body=b"x" * 100_000, content_length=str(announced))
        error = download()
        assert error.startswith("Download Error: the reply from 127.0.0.1 port ")
        assert error.endswith(
            f"announces {announced} bytes, more than the limit of 1073741824 bytes; "
            "nothing of it was taken"
        )
        assert list(folder.iterdir()) == []

    def test_a_read_only_disk(self, download, svc, small_disk):
        target = small_disk("size=64k,ro") / "pkg.ms"
        svc.script(DOWNLOAD_ROUTE, body=b"x")
        assert download() == (
            f"Download Error: cannot open {target} for writing: "
            "Read-only file system (the disk does not allow writing)"
        )

    def test_a_file_where_the_download_folder_belongs(self, download, folder):
        folder.write_text("not a folder")
        error = download()
        assert error.startswith(f"Download Error: cannot create the download folder {folder}: ")
        assert error.endswith("(a file stands where a folder belongs)")


class TestSharedTemporaryFolder:
    """Another local user shares the system temporary folder and got there first."""

    @pytest.mark.parametrize(
        ("setup", "says"),
        [
            ("link", "it is a symbolic link, which someone else may have planted"),
            ("group", "other users may write in it (mode 0775)"),
            ("others", "other users may write in it (mode 1777)"),
            ("owner", "it belongs to another user (user id 65534)"),
        ],
    )
    def test_a_folder_someone_else_could_change_is_refused(
        self, download, svc, folder, tmp_path, setup, says
    ):
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir(mode=0o700)
        if setup == "link":
            folder.symlink_to(elsewhere)
        else:
            folder.mkdir()
            folder.chmod({"group": 0o775, "others": 0o1777, "owner": 0o700}[setup])
        if setup == "owner":
            if os.geteuid() != 0:
                pytest.skip("only root can give a folder to another user")
            os.chown(folder, 65534, 65534)
        svc.script(DOWNLOAD_ROUTE, body=b"-- the package")
        assert download() == f"Download Error: the download folder {folder} is refused: {says}"
        assert list(elsewhere.iterdir()) == [] and list(folder.iterdir()) == []
        assert svc.requests == []

    def test_a_link_planted_at_a_temporary_name_is_never_written_through(
        self, tvupd_module, qtbot, svc, folder, tmp_path
    ):
        folder.mkdir(mode=0o700)
        victim = tmp_path / "the user's own file"
        victim.write_bytes(b"precious")
        # The names a writer counting up from 1 would take, in this process.
        for n in range(1, 3000):
            (folder / f"pkg.ms.tmp-{os.getpid()}-{n}").symlink_to(victim)
        svc.script(DOWNLOAD_ROUTE, body=b"-- the package")
        token = svc.issue_token(ACCOUNT["email"], "pro")
        worker_class = tvupd_module.KolvarenUpdater.DownloadWorker
        run = Download(worker_class, qtbot, "releases/2.4.0/pkg.ms", token)
        assert run.named("error_occurred") == []
        assert victim.read_bytes() == b"precious"
        target = folder / "pkg.ms"
        assert not target.is_symlink() and target.read_bytes() == b"-- the package"
        assert target.stat().st_mode & 0o777 == 0o600
