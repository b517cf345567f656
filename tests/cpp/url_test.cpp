#include <gtest/gtest.h>

#include "core/http/client.hpp"
#include "core/http/endpoint.hpp"

namespace tvlib::http {
namespace {

TEST(UrlEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(url_encode("a b+c&d=e/f?g#h%"), "a%20b%2Bc%26d%3De%2Ff%3Fg%23h%25");
  EXPECT_EQ(url_encode("\xC3\xA9\xE2\x82\xAC"), "%C3%A9%E2%82%AC");  // é€ as UTF-8
  EXPECT_EQ(url_encode(std::string("\0\x7F", 2)), "%00%7F");
  EXPECT_EQ(url_encode(""), "");
}

TEST(UrlPathSegment, StaysOneSegmentOfThePath) {
  EXPECT_EQ(url_path_segment("eyJh.eyJz-_~.S3C"), "eyJh.eyJz-_~.S3C");  // a JWT
  EXPECT_EQ(url_path_segment("a/../b?c#d%2F e\n"), "a%2F..%2Fb%3Fc%23d%252F%20e%0A");
  EXPECT_EQ(url_path_segment("."), "%2E");
  EXPECT_EQ(url_path_segment(".."), "%2E%2E");
  EXPECT_EQ(url_path_segment("..."), "...");
}

TEST(UrlWithQuery, AppendsParametersInGivenOrder) {
  EXPECT_EQ(url_with_query("https://h/p", {}), "https://h/p");
  EXPECT_EQ(url_with_query("https://h/p", {{"z", "1"}, {"a", "2"}, {"z", "3"}}),
            "https://h/p?z=1&a=2&z=3");
  EXPECT_EQ(url_with_query("https://h/p", {{"a b", "c&d"}, {"e", ""}}),
            "https://h/p?a%20b=c%26d&e=");
  EXPECT_EQ(url_with_query("https://h/p?x=1", {{"y", "2"}}), "https://h/p?x=1&y=2");
}

// Where a Location header leads, read as libcurl reads it.
TEST(UrlOrigin, ALocationIsReadAgainstTheUrlItAnswered) {
  const std::string from = "https://svc.example:8443/license/generate-jwt";
  const auto origin = [&](const std::string& location) {
    const auto found = detail::origin_of(from, location);
    return found ? found->scheme + "://" + found->endpoint.host + ":" +
                       std::to_string(found->endpoint.port)
                 : std::string("none");
  };
  EXPECT_EQ(origin("other"), "https://svc.example:8443");
  EXPECT_EQ(origin("/a path with spaces?q=1"), "https://svc.example:8443");
  EXPECT_EQ(origin("//elsewhere.example/x"), "https://elsewhere.example:443");
  EXPECT_EQ(origin("HTTP://SVC.Example:8443/"), "http://svc.example:8443");
  EXPECT_EQ(origin("https://svc.example/"), "https://svc.example:443");
  EXPECT_EQ(origin("https://[::1"), "none");
}

// The proxy's host and port as libcurl connects to them.
TEST(UrlProxyEndpoint, DefaultsAreLibcurlsForAProxy) {
  const auto text = [](const std::string& proxy) {
    return detail::proxy_endpoint_of(proxy).text();
  };
  EXPECT_EQ(text("http://user:secret@proxy.example:3128/"), "proxy.example port 3128");
  EXPECT_EQ(text("proxy.example:8080"), "proxy.example port 8080");
  EXPECT_EQ(text("proxy.example"), "proxy.example port 1080");
  EXPECT_EQ(text("http://proxy.example"), "proxy.example port 1080");
  EXPECT_EQ(text("https://proxy.example"), "proxy.example port 443");
  EXPECT_EQ(text("http://[::1]:3128"), "[::1] port 3128");
}

}  // namespace
}  // namespace tvlib::http
