// The proxy a request takes is decided once, from the variables its maker
// read, and libcurl is handed that decision: it reads no variable itself.
#include "core/http/proxy_choice.hpp"
#include "http_test_support.hpp"

namespace tvlib::test {
namespace {

using http::detail::no_proxy_names;

TEST(NoProxyList, NamesAddressesAndRangesAsLibcurlReadsThem) {
  EXPECT_TRUE(no_proxy_names("*", "any.example"));
  EXPECT_FALSE(no_proxy_names("example.org, *", "any.example"));  // "*" only alone
  EXPECT_TRUE(no_proxy_names("example.org", "updates.example.org"));
  EXPECT_TRUE(no_proxy_names(".Example.ORG.", "example.org."));
  EXPECT_FALSE(no_proxy_names("example.org", "notexample.org"));
  EXPECT_TRUE(no_proxy_names("a.test\tb.test ,,c.test", "c.test"));
  EXPECT_TRUE(no_proxy_names("127.0.0.1", "127.0.0.1"));
  EXPECT_FALSE(no_proxy_names(".0.0.1", "127.0.0.1"));  // no suffixes of addresses
  EXPECT_TRUE(no_proxy_names("10.0.0.0/8,127.0.0.0/8", "127.1.2.3"));
  EXPECT_FALSE(no_proxy_names("127.0.0.0/33", "127.0.0.1"));
  EXPECT_FALSE(no_proxy_names("192.168.0.0/16", "192.169.0.1"));
  EXPECT_TRUE(no_proxy_names("fd00::/8", "[fd12::1]"));
  EXPECT_TRUE(no_proxy_names("::1", "[::1]"));
  EXPECT_FALSE(no_proxy_names("localhost", "127.0.0.1"));  // names are not resolved
}

TEST(ProxyChoice, TheVariablesDecideInLibcurlsOrder) {
  const std::string url = "https://updates.example:8443/x";
  const auto choice = [&url](const http::ProxyVariables& variables) {
    const http::ProxyChoice chosen = http::choose_proxy(variables, url);
    return (chosen.proxy.empty() ? "direct" : chosen.proxy) + " from " + chosen.source;
  };
  EXPECT_EQ(choice({{{"HTTPS_PROXY", "http://u:p@big:1"}, {"all_proxy", "all:2"}}}),
            "http://u:p@big:1 from HTTPS_PROXY");
  EXPECT_EQ(choice({{{"https_proxy", "small:1"}, {"HTTPS_PROXY", "big:1"}}}),
            "small:1 from https_proxy");
  EXPECT_EQ(choice({{{"http_proxy", "plain:1"}, {"ALL_PROXY", "all:2"}}}),
            "all:2 from ALL_PROXY");
  EXPECT_EQ(choice({{{"https_proxy", "p:1"},
                     {"no_proxy", "other.example"},
                     {"NO_PROXY", "updates.example"}}}),
            "p:1 from https_proxy");
  EXPECT_EQ(choice({{{"https_proxy", "p:1"}, {"NO_PROXY", "example"}}}),
            "direct from NO_PROXY");
  EXPECT_EQ(choice({{{"no_proxy", "other.example"}}}), "direct from ");
}

TEST(ProxyChoice, TheRequestUsesItsVariablesNotTheEnvironment) {
  TestServer server([](const Received& /*request*/, Connection& connection) {
    connection.send(reply(200, "direct"));
  });
  TestServer proxy = refusing_proxy();
  http::Client client;
  // The variables read say direct (and, being set, rule out the system's
  // setting); one set afterwards is no longer the request's concern.
  http::Request direct = get(server.url("/"));
  direct.proxy.set = {{"no_proxy", "elsewhere.invalid"}};
  const ScopedVariable variable("https_proxy", proxy.url(""));
  EXPECT_EQ(client.send(direct).body, "direct");
  EXPECT_TRUE(proxy.received().empty());

  // The variables it was given, credentials in the proxy's user part sent
  // with the tunnel request (Basic).
  http::Request through = get(server.url("/"));
  through.proxy.set = {{"https_proxy", "http://corp%20user:s3cret@127.0.0.1:" +
                                           std::to_string(proxy.port())}};
  const http::TransportError error = failure_of([&] { client.send(through); });
  EXPECT_NE(std::string(error.what()).find("407"), std::string::npos) << error.what();
  ASSERT_EQ(proxy.received().size(), 1U);
  EXPECT_EQ(proxy.received()[0].header("Proxy-Authorization"),
            "Basic Y29ycCB1c2VyOnMzY3JldA==");  // "corp user:s3cret"

  // A range in no_proxy sends it direct (the name, where the tests reach
  // their servers by name).
  through.proxy.set.emplace_back(
      "no_proxy", std::string("10.0.0.0/8, 127.0.0.0/8, ") + server_host);
  EXPECT_EQ(client.send(through).body, "direct");
  EXPECT_EQ(proxy.received().size(), 1U);
}

}  // namespace
}  // namespace tvlib::test
