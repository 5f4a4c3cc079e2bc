// Parser behaviour the web-platform-tests data leaves implicit: which failure is reported,
// the numeric host forms at their limits, and the IPv6 serialiser's choice of "::".

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lm_studio/url.hpp"

namespace {

using corvia::lm_studio::parse_url;
using corvia::lm_studio::UrlFailure;

struct Refusal {
  const char* input;
  UrlFailure failure;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.input; }

class UrlParserRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(UrlParserRefuses, WithTheMatchingReason) {
  const auto& [input, failure] = GetParam();
  const auto url = parse_url(input);
  ASSERT_FALSE(url.has_value()) << input << " parsed as " << url->href();
  EXPECT_EQ(url.error(), failure) << input << ": " << describe(url.error());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlParserRefuses,
    testing::Values(Refusal{"127.0.0.1:1234", UrlFailure::MissingScheme},
                    Refusal{"/path", UrlFailure::MissingScheme},
                    Refusal{"", UrlFailure::MissingScheme},
                    Refusal{"localhost:1234", UrlFailure::UnsupportedScheme},
                    Refusal{"file:///etc/hosts", UrlFailure::UnsupportedScheme},
                    Refusal{"mailto:a@b", UrlFailure::UnsupportedScheme},
                    Refusal{"http://user@/", UrlFailure::HostMissing},
                    Refusal{"http:///", UrlFailure::HostMissing},
                    Refusal{"http://h:65536/", UrlFailure::PortOutOfRange},
                    Refusal{"http://h:99999999999999999999/", UrlFailure::PortOutOfRange},
                    Refusal{"http://h:8o/", UrlFailure::PortInvalid},
                    Refusal{"http://h:-1/", UrlFailure::PortInvalid},
                    Refusal{"http://256.0.0.1/", UrlFailure::Ipv4Invalid},
                    Refusal{"http://1.2.3.4.5/", UrlFailure::Ipv4Invalid},
                    Refusal{"http://4294967296/", UrlFailure::Ipv4Invalid},
                    Refusal{"http://99999999999999999999999999999/", UrlFailure::Ipv4Invalid},
                    Refusal{"http://1.0x100.0/", UrlFailure::Ipv4Invalid},
                    Refusal{"http://example.08/", UrlFailure::Ipv4Invalid},
                    Refusal{"http://[1::2::3]/", UrlFailure::Ipv6Invalid},
                    Refusal{"http://[1:2:3:4:5:6:7:8:9]/", UrlFailure::Ipv6Invalid},
                    Refusal{"http://[::1.2.3]/", UrlFailure::Ipv6Invalid},
                    Refusal{"http://[::01.2.3.4]/", UrlFailure::Ipv6Invalid},
                    Refusal{"http://[::1]x/", UrlFailure::Ipv6Invalid},
                    Refusal{"http://a%20b/", UrlFailure::DomainInvalid},
                    Refusal{"http://%C0%80/", UrlFailure::DomainInvalid},  // invalid UTF-8
                    Refusal{"http://\xFF/", UrlFailure::DomainInvalid},
                    Refusal{"http://\u00AD/", UrlFailure::DomainInvalid}));  // maps to nothing

struct Parsed {
  const char* input;
  const char* href;
};

void PrintTo(const Parsed& parsed, std::ostream* out) { *out << parsed.input; }

class UrlParserReads : public testing::TestWithParam<Parsed> {};

TEST_P(UrlParserReads, AsTheSerialisedUrl) {
  const auto& [input, href] = GetParam();
  const auto url = parse_url(input);
  ASSERT_TRUE(url.has_value()) << input << ": " << describe(url.error());
  EXPECT_EQ(url->href(), href) << input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlParserReads,
    testing::Values(
        // IPv4 numbers at their limits, and leading zeros far beyond any integer width.
        Parsed{"http://4294967295/", "http://255.255.255.255/"},
        Parsed{"http://0xFFFFFFFF/", "http://255.255.255.255/"},
        Parsed{"http://1.16777215/", "http://1.255.255.255/"},
        Parsed{"http://1.0x2.03/", "http://1.2.0.3/"},
        Parsed{"http://0x/", "http://0.0.0.0/"},
        Parsed{"http://000000000000000000000000000000000177.1/", "http://127.0.0.1/"},
        Parsed{"http://0x000000000000000000000000000000007f.1/", "http://127.0.0.1/"},
        Parsed{"http://1.2.3.4./", "http://1.2.3.4/"},
        // The first longest run of zeros is the one compressed; a lone zero never is.
        Parsed{"http://[0:0:1:0:0:0:1:0]/", "http://[0:0:1::1:0]/"},
        Parsed{"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
        Parsed{"http://[1:0:1:0:1:0:1:0]/", "http://[1:0:1:0:1:0:1:0]/"},
        Parsed{"http://[ABCD::]/", "http://[abcd::]/"},
        Parsed{"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        Parsed{"http://[0:0:0:0:0:0:13.1.68.3]/", "http://[::d01:4403]/"},
        // Ports: leading zeros, the default port of each scheme, the largest port.
        Parsed{"http://h:0000000000000000000000080/", "http://h/"},
        Parsed{"https://h:80/", "https://h:80/"},
        Parsed{"https://h:443/", "https://h/"},
        Parsed{"ftp://h:21/", "ftp://h/"},
        Parsed{"http://h:65535", "http://h:65535/"},
        Parsed{"http://h:/", "http://h/"},
        // User information is percent-encoded; only the last "@" ends it.
        Parsed{"http://a b:p@ss@h/", "http://a%20b:p%40ss@h/"},
        Parsed{"http://a:b:c@h/", "http://a:b%3Ac@h/"},
        // Dot segments, backslashes and the encode sets of path, query and fragment.
        Parsed{"http://h/a/./b/../../c/%2e%2E/d", "http://h/d"},
        Parsed{"http://h\\a\\b/..", "http://h/a/"},
        Parsed{"http://h/ \"<>`{}^?'\" <>`#\"<>` {}", "http://h/%20%22%3C%3E%60%7B%7D%5E?%27%22%20%3C%3E`#%22%3C%3E%60%20{}"},
        Parsed{"http://h/\u00E9?\u00E9#\u00E9", "http://h/%C3%A9?%C3%A9#%C3%A9"},
        Parsed{"http://h/\xFF", "http://h/%EF%BF%BD"}));  // invalid UTF-8 reads as U+FFFD

}  // namespace
