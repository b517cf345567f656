"""support_report() prints, in the host's console, what support asks first, and nothing
secret: the account's contents, tokens and a proxy's credentials stay out."""

import importlib
import platform
import re

from conftest import ACCOUNT, QT_API


def report(tvlib, capsys) -> dict[str, str]:
    capsys.readouterr()
    assert tvlib.support_report() is None
    out = capsys.readouterr().out
    lines = out.splitlines()
    assert lines[0] == "Kolvaren support report"
    fields = dict(re.fullmatch(r"  ([\w ]+): +(.*)", line).groups() for line in lines[1:])
    return fields | {"": out}


def test_the_report_names_versions_address_trust_and_health(
    tvlib, service, account_file, monkeypatch, capsys
):
    for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    fields = report(tvlib, capsys)
    assert fields["Python"].startswith(platform.python_version() + " ")
    binding = importlib.import_module(QT_API)
    assert fields["Qt for Python"].startswith(f"{QT_API} {binding.__version__} (Qt ")
    # Every binding of every lane lets progress signals bypass Python.
    assert fields["Progress"] == "emitted through Qt directly"
    assert re.fullmatch(r"\d+\.\d+\.\d+(-\w+)?, TLS \S+.*", fields["libcurl"])
    assert fields["Base address"] == service.base_url == tvlib.baur()
    assert f"extra bundle: {service.ca_pem_path}" in fields["Trust"]
    assert "cannot be read" not in fields["Trust"]
    assert fields["Proxy"] == "none, direct (none set)"
    assert fields["Account file"] == f"{account_file} (missing)"
    assert fields["Health check"] == "OK, status 200"


def test_the_report_keeps_secrets_out(tvlib, service, account, account_file, monkeypatch, capsys):
    # A proxy that refuses: the health check fails, and the report says so.
    monkeypatch.setenv("https_proxy", "http://proxyuser:hunter2@127.0.0.1:9")
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    fields = report(tvlib, capsys)
    assert fields["Proxy"] == "http://127.0.0.1:9 (from https_proxy)"
    assert fields["Account file"] == f"{account_file} (exists)"
    assert fields["Health check"].startswith("failed: ")
    for secret in ("hunter2", "proxyuser", ACCOUNT["email"], ACCOUNT["license_key"]):
        assert secret not in fields[""]

    monkeypatch.setenv("no_proxy", ".0.0.1")  # a suffix names no address
    assert report(tvlib, capsys)["Proxy"] == "http://127.0.0.1:9 (from https_proxy)"
    monkeypatch.setenv("no_proxy", "example.org, 127.0.0.1")
    fields = report(tvlib, capsys)
    assert fields["Proxy"] == "none, direct (no_proxy names the host)"
    assert fields["Health check"] == "OK, status 200"


def test_the_report_names_the_proxy_the_requests_take(
    tvlib, service, account_file, monkeypatch, capsys
):
    # The report and the health check must agree on every list: a proxy at a
    # closed port fails the check exactly when the report names it.
    monkeypatch.setenv("https_proxy", "http://127.0.0.1:9")
    for name in ("HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    cases = [
        ({"no_proxy": "127.0.0.0/8"}, "none, direct (no_proxy names the host)"),
        ({"no_proxy": "10.0.0.0/8, ::1"}, "http://127.0.0.1:9 (from https_proxy)"),
        # The lower-case list, where set, is the only one read.
        (
            {"no_proxy": "example.org", "NO_PROXY": "127.0.0.1"},
            "http://127.0.0.1:9 (from https_proxy)",
        ),
        ({"NO_PROXY": "127.0.0.1"}, "none, direct (NO_PROXY names the host)"),
    ]
    for env, proxy in cases:
        for name in ("no_proxy", "NO_PROXY"):
            monkeypatch.delenv(name, raising=False)
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        fields = report(tvlib, capsys)
        assert (fields["Proxy"], fields["Health check"].startswith("OK")) == (
            proxy,
            proxy.startswith("none"),
        ), env


def test_the_report_shows_a_refused_bundle_and_an_unchecked_account_file(
    tvlib, service, monkeypatch, capsys, tmp_path
):
    bundle = tmp_path / "ca.pem"
    bundle.write_bytes(open(service.ca_pem_path, "rb").read())
    bundle.chmod(0o664)
    monkeypatch.setenv("KOLVAREN_CA_BUNDLE", str(bundle))
    # A link that leads to itself: whether the file is there cannot be told.
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    monkeypatch.setenv("KOLVAREN_ACCOUNT_FILE", str(tmp_path / "loop" / "account.json"))
    fields = report(tvlib, capsys)
    assert fields["Trust"].endswith(
        f"extra bundle: {bundle} (refused: another user could change it, as its group may write it)"
    )
    assert fields["Health check"].startswith("failed: ")
    assert f"KOLVAREN_CA_BUNDLE ({bundle}) is refused" in fields["Health check"]
    assert fields["Account file"] == (
        f"{tmp_path / 'loop' / 'account.json'} (could not be checked: "
        "Too many levels of symbolic links)"
    )
