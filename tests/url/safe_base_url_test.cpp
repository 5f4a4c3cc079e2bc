// The endpoint guard, as a pure function: which typed addresses become a base URL and
// which are refused. Nothing here opens a connection.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "lm_studio/endpoint.hpp"

namespace {

using corvia::lm_studio::LmError;
using corvia::lm_studio::safe_base_url;

struct Accepted {
  const char* endpoint;
  const char* href;
};

void PrintTo(const Accepted& accepted, std::ostream* out) { *out << accepted.endpoint; }

class SafeBaseUrlAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(SafeBaseUrlAccepts, NormalisesToTheLoopbackRoot) {
  const auto& [endpoint, href] = GetParam();
  const auto base = safe_base_url(endpoint);
  ASSERT_TRUE(base.has_value()) << endpoint;
  EXPECT_EQ(base->href(), href);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, SafeBaseUrlAccepts,
    testing::Values(
        Accepted{"http://localhost:1234", "http://localhost:1234/"},
        // Scheme and host are lower-cased; path, query and fragment are dropped.
        Accepted{"HTTP://LocalHost:1234/v1/models?x=1#top", "http://localhost:1234/"},
        Accepted{"http://127.0.0.1", "http://127.0.0.1/"},
        Accepted{"http://127.0.0.1:80/", "http://127.0.0.1/"},  // the default port is implied
        Accepted{"http://127.0.0.1:01234", "http://127.0.0.1:1234/"},
        Accepted{"http://127.255.0.9:8080/x", "http://127.255.0.9:8080/"},
        // Every spelling the URL Standard reads as an address in 127.0.0.0/8.
        Accepted{"http://127.1:1234", "http://127.0.0.1:1234/"},
        Accepted{"http://0x7f.1/", "http://127.0.0.1/"},
        Accepted{"http://0177.0.0.1:1234", "http://127.0.0.1:1234/"},
        Accepted{"http://2130706433/", "http://127.0.0.1/"},
        Accepted{"http://127.0.0.1.:1234", "http://127.0.0.1:1234/"},
        Accepted{"http://%31%32%37.0.0.1:1234", "http://127.0.0.1:1234/"},
        Accepted{"http://[::1]:1234", "http://[::1]:1234/"},
        Accepted{"http://[0:0:0:0:0:0:0:1]:1234", "http://[::1]:1234/"},
        Accepted{"http://[0::0:1]", "http://[::1]/"},
        // Encoded and Unicode spellings of the name resolve to "localhost" itself.
        Accepted{"http://%6c%6f%63%61%6c%68%6f%73%74:1234", "http://localhost:1234/"},
        Accepted{"http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:1234",
                 "http://localhost:1234/"},  // fullwidth letters
        Accepted{"http://loc\u00ADalhost:1234", "http://localhost:1234/"},  // soft hyphen is ignored
        // Stray white space, tabs and line breaks are not part of the URL.
        Accepted{"  http://localhost:1234/ \n", "http://localhost:1234/"},
        Accepted{"http://local\thost:12\n34", "http://localhost:1234/"},
        // Slashes are optional or interchangeable for http.
        Accepted{"http:localhost:1234", "http://localhost:1234/"},
        Accepted{"http:\\\\localhost:1234\\api", "http://localhost:1234/"},
        // An empty user information part is no user information.
        Accepted{"http://@localhost:1234", "http://localhost:1234/"},
        Accepted{"http://:@localhost:1234", "http://localhost:1234/"}));

class SafeBaseUrlRefuses : public testing::TestWithParam<const char*> {};

TEST_P(SafeBaseUrlRefuses, WithTheInvalidEndpointError) {
  const auto base = safe_base_url(GetParam());
  ASSERT_FALSE(base.has_value()) << GetParam() << " gave " << base->href();
  EXPECT_EQ(base.error().kind(), LmError::Kind::InvalidEndpoint);
  EXPECT_EQ(base.error().message(),
            "l'indirizzo LM Studio deve usare http e puntare a 127.0.0.1 o localhost");
}

INSTANTIATE_TEST_SUITE_P(
    NotLoopbackHttp, SafeBaseUrlRefuses,
    testing::Values(
        // Not http.
        "https://localhost:1234", "https://[::1]:1234", "ws://localhost:1234", "ftp://127.0.0.1",
        "file:///etc/passwd", "javascript:alert(1)",
        // No scheme: "localhost" is read as a scheme, "127.0.0.1" cannot be one.
        "localhost:1234", "127.0.0.1:1234", "//localhost:1234", "", "   ",
        // Not a URL at all.
        "http://", "http://:1234", "http://127.0.0.1:99999", "http://localhost:12a4",
        "http://127.0.0.1.5/", "http://0x17f.0.0.1/", "http://4294967296/", "http://[::1",
        "http://local host:1234", "http://localhost%00:1234",
        // Other IPv4 addresses: the local network's, the unspecified one, the public ones.
        "http://192.168.1.10:1234", "http://10.0.0.1:1234", "http://172.16.0.1:1234",
        "http://0.0.0.0:1234", "http://0:1234", "http://8.8.8.8", "http://128.0.0.1",
        "http://126.255.255.255", "http://0x80.0.0.1",
        // Other IPv6 addresses, also the ones that embed 127.0.0.1.
        "http://[::]:1234", "http://[::2]:1234", "http://[fe80::1]:1234",
        "http://[::ffff:127.0.0.1]:1234", "http://[::127.0.0.1]:1234", "http://[1::1]",
        // Other names, including look-alikes of localhost.
        "http://localhost.:1234", "http://localhost%2e:1234", "http://localhost\u3002:1234",
        "http://localhost.localdomain", "http://localhostx", "http://xn--localhost-",
        "http://127.0.0.1.example.com/", "http://127.0.0.1%2eexample.com/", "http://example.com",
        // User information, and tricks that make the real host something else.
        "http://user@localhost:1234", "http://user:pass@localhost:1234",
        "http://:pass@127.0.0.1:1234", "http://localhost@evil.com/",
        "http://localhost:1234@evil.com/", "http://evil.com#@localhost:1234",
        "http://evil.com\\@localhost:1234", "http://evil.com?@localhost:1234"));

TEST(SafeBaseUrl, DisplayDropsTheTrailingSlashAndResolvePutsPathsUnderTheRoot) {
  const auto base = safe_base_url("http://LOCALHOST:1234/v1/?q#f");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->display(), "http://localhost:1234");
  EXPECT_EQ(base->resolve("api/v1/models"), "http://localhost:1234/api/v1/models");

  const auto ipv6 = safe_base_url("http://[::1]");
  ASSERT_TRUE(ipv6.has_value());
  EXPECT_EQ(ipv6->display(), "http://[::1]");
  EXPECT_EQ(ipv6->resolve("api/v1/chat"), "http://[::1]/api/v1/chat");
}

}  // namespace
