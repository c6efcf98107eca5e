#include "http/url.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "detail_json.hpp"

namespace quorvex::http {
namespace {

std::string data_path(const char* name) { return std::string(QUORVEX_TEST_DATA_DIR) + "/url/" + name; }

// The components as the URL API of a browser shows them (the fields of urltestdata.json).
struct Shown {
    std::string protocol, username, password, host, hostname, port, pathname, search, hash;
};

Shown shown(const Url& url) {
    Shown s;
    s.protocol = std::string(url.scheme()) + ":";
    s.username = url.username();
    s.password = url.password();
    s.hostname = url.host();
    s.port = url.port() ? std::to_string(*url.port()) : "";
    s.host = s.hostname + (s.port.empty() ? "" : ":" + s.port);
    s.pathname = url.path();
    s.search = url.query().empty() ? "" : "?" + std::string(url.query());
    s.hash = url.fragment().empty() ? "" : "#" + std::string(url.fragment());
    return s;
}

// Runs the urltestdata.json cases with or without a base URL.
void run_url_test_data(bool with_base) {
    const test_json::Value data = test_json::read_file(data_path("urltestdata.json"));
    int cases = 0;
    for (const test_json::Value& test : data.array) {
        if (!test.is_object() || test["base"].is_null() == with_base) continue;
        ++cases;
        const std::string& input = test["input"].string;
        SCOPED_TRACE("input <" + input + "> base <" + test["base"].string + ">");
        std::optional<Result<Url, UrlError>> base;
        if (with_base) {
            base.emplace(parse_url(test["base"].string));
            ASSERT_TRUE(base->ok());
        }
        const Result<Url, UrlError> url = with_base ? parse_url(input, base->value()) : parse_url(input);
        if (test["failure"].boolean) {
            EXPECT_FALSE(url.ok());
            continue;
        }
        if (!url.ok()) {
            ADD_FAILURE() << "failed with \"" << to_string(url.error()) << "\", expected " << test["href"].string;
            continue;
        }
        EXPECT_EQ(url->href(), test["href"].string);
        const Shown s = shown(*url);
        EXPECT_EQ(s.protocol, test["protocol"].string);
        EXPECT_EQ(s.username, test["username"].string);
        EXPECT_EQ(s.password, test["password"].string);
        EXPECT_EQ(s.host, test["host"].string);
        EXPECT_EQ(s.hostname, test["hostname"].string);
        EXPECT_EQ(s.port, test["port"].string);
        EXPECT_EQ(s.pathname, test["pathname"].string);
        EXPECT_EQ(s.search, test["search"].string);
        EXPECT_EQ(s.hash, test["hash"].string);
        // The serialisation is a fixed point of the parser.
        const auto again = parse_url(url->href());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->href(), url->href());
    }
    EXPECT_GT(cases, 0) << "no cases read";
}

TEST(UrlTestData, CasesWithoutBase) { run_url_test_data(false); }

TEST(UrlTestData, CasesWithBase) { run_url_test_data(true); }

TEST(UrlErrors, MessagesAreTheFixedTexts) {
    const std::pair<UrlError, std::string_view> texts[] = {
        {UrlError::empty_host, "empty host"},
        {UrlError::idna, "invalid international domain name"},
        {UrlError::invalid_port, "invalid port number"},
        {UrlError::invalid_ipv4_address, "invalid IPv4 address"},
        {UrlError::invalid_ipv6_address, "invalid IPv6 address"},
        {UrlError::invalid_domain_character, "invalid domain character"},
        {UrlError::relative_url_without_base, "relative URL without a base"},
        {UrlError::relative_url_with_cannot_be_a_base_base, "relative URL with a cannot-be-a-base base"},
        {UrlError::overflow, "URLs more than 4 GB are not supported"},
    };
    for (const auto& [error, text] : texts) EXPECT_EQ(to_string(error), text);
}

TEST(UrlErrors, EachFailureMapsToTheClosestText) {
    const std::pair<std::string_view, UrlError> cases[] = {
        {"", UrlError::relative_url_without_base},
        {"example.com/path", UrlError::relative_url_without_base},
        {"//example.com/", UrlError::relative_url_without_base},
        {"1http://example.com/", UrlError::relative_url_without_base},
        {"http://", UrlError::empty_host},
        {"https://?q", UrlError::empty_host},
        {"http://user@/x", UrlError::empty_host},
        {"http://:80/", UrlError::empty_host},
        {"https://%C2%AD/", UrlError::empty_host},  // a soft hyphen is ignored, leaving nothing
        {"http://exa mple.com/", UrlError::invalid_domain_character},
        {"http://exa%25mple.com/", UrlError::invalid_domain_character},
        {"http://ex<ample/", UrlError::invalid_domain_character},
        {"http://a%00b/", UrlError::invalid_domain_character},
        {"http://\xC3\xA4%00/", UrlError::invalid_domain_character},
        {"foo://ex ample/", UrlError::invalid_domain_character},  // opaque host
        {"http://%FF/", UrlError::idna},                          // not UTF-8 once decoded
        {"http://xn--a.\xC3\x9F/", UrlError::idna},               // bad Punycode in a Unicode domain
        {"http://\xE2\x80\x8D.example/", UrlError::idna},         // a joiner out of context
        {"http://a:65536/", UrlError::invalid_port},
        {"http://a:8x/", UrlError::invalid_port},
        {"foo://a:-1/", UrlError::invalid_port},
        {"http://1.2.3.256/", UrlError::invalid_ipv4_address},
        {"http://0x100000000/", UrlError::invalid_ipv4_address},
        {"http://1.2.3.4.5/", UrlError::invalid_ipv4_address},
        {"http://a.09/", UrlError::invalid_ipv4_address},
        {"http://[::1/", UrlError::invalid_ipv6_address},
        {"http://[1:2:3:4:5:6:7:8:9]/", UrlError::invalid_ipv6_address},
        {"foo://[::1.2.3]/", UrlError::invalid_ipv6_address},
    };
    for (const auto& [input, error] : cases) {
        const auto url = parse_url(input);
        if (url.ok()) {
            ADD_FAILURE() << "<" << input << "> parsed as " << url->href();
            continue;
        }
        EXPECT_EQ(to_string(url.error()), to_string(error)) << "<" << input << ">";
    }

    const auto opaque_base = parse_url("mailto:someone@example.com");
    ASSERT_TRUE(opaque_base.ok());
    const auto relative = parse_url("other", *opaque_base);
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error(), UrlError::relative_url_with_cannot_be_a_base_base);
    // Only a fragment may follow an opaque base.
    const auto fragment = parse_url("#top", *opaque_base);
    ASSERT_TRUE(fragment.ok());
    EXPECT_EQ(fragment->href(), "mailto:someone@example.com#top");
}

TEST(UrlErrors, InputOver4GbIsOverflow) {
    // Address space only: the pages are never touched, the length is checked first.
    const std::size_t size = std::size_t{UINT32_MAX} + 1;
    void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)));
    const auto url = parse_url(std::string_view(static_cast<const char*>(pages), size));
    munmap(pages, size);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), UrlError::overflow);
}

TEST(UrlComponents, AccessorsSplitTheHref) {
    const auto url = parse_url("HTTPS://User:Pa ss@EXAMPLE.com:443/a/../b/%7e?q=1 2#frag ment");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->href(), "https://User:Pa%20ss@example.com/b/%7e?q=1%202#frag%20ment");
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->username(), "User");
    EXPECT_EQ(url->password(), "Pa%20ss");
    EXPECT_TRUE(url->has_credentials());
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_TRUE(url->has_host());
    EXPECT_EQ(url->port(), std::nullopt);  // the default port is dropped
    EXPECT_EQ(url->port_or_known_default(), 443);
    EXPECT_EQ(url->path(), "/b/%7e");
    EXPECT_FALSE(url->has_opaque_path());
    EXPECT_EQ(url->query(), "q=1%202");
    EXPECT_EQ(url->fragment(), "frag%20ment");
    EXPECT_TRUE(url->is_special());
}

TEST(UrlComponents, HostPortQueryAndFragmentPresence) {
    struct Case {
        std::string_view input;
        std::string_view host;
        bool has_host;
        std::optional<std::uint16_t> port;
        std::uint16_t port_or_default;
        std::string_view path;
        bool has_query;
        bool has_fragment;
    };
    const Case cases[] = {
        {"http://[::1]:8080/?#", "[::1]", true, 8080, 8080, "/", true, true},
        {"ws://h", "h", true, std::nullopt, 80, "/", false, false},
        {"wss://h:80", "h", true, 80, 80, "/", false, false},
        {"ftp://h", "h", true, std::nullopt, 21, "/", false, false},
        {"foo://h:99/x", "h", true, 99, 99, "/x", false, false},
        {"foo://h/x", "h", true, std::nullopt, 0, "/x", false, false},
        {"file:///C:/x", "", true, std::nullopt, 0, "/C:/x", false, false},
        {"file://localhost/x", "", true, std::nullopt, 0, "/x", false, false},
        {"mailto:a@b?subject=x", "", false, std::nullopt, 0, "a@b", true, false},
        {"foo:/a/b", "", false, std::nullopt, 0, "/a/b", false, false},
        {"foo:///x", "", true, std::nullopt, 0, "/x", false, false},
    };
    for (const Case& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url.ok()) << c.input;
        EXPECT_EQ(url->host(), c.host) << c.input;
        EXPECT_EQ(url->has_host(), c.has_host) << c.input;
        EXPECT_EQ(url->port(), c.port) << c.input;
        EXPECT_EQ(url->port_or_known_default(), c.port_or_default) << c.input;
        EXPECT_EQ(url->path(), c.path) << c.input;
        EXPECT_EQ(url->has_query(), c.has_query) << c.input;
        EXPECT_EQ(url->has_fragment(), c.has_fragment) << c.input;
    }
}

TEST(UrlComponents, PathThatLooksLikeAHostKeepsItsDotPrefix) {
    const auto url = parse_url("web+demo:/path/..//not-a-host/");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->href(), "web+demo:/.//not-a-host/");
    EXPECT_FALSE(url->has_host());
    EXPECT_EQ(url->path(), "//not-a-host/");
}

TEST(UrlParsing, IllFormedUtf8BecomesReplacementCharacters) {
    // One U+FFFD per maximal ill-formed subpart: F0 9F 98 is one, the lone 80 another.
    const auto url = parse_url("http://h/\xF0\x9F\x98?\x80#\xC3");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->path(), "/%EF%BF%BD");
    EXPECT_EQ(url->query(), "%EF%BF%BD");
    EXPECT_EQ(url->fragment(), "%EF%BF%BD");
}

TEST(UrlParsing, Ipv6SerialisationCompressesTheFirstLongestZeroRun) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[0:f:0:0:f:f:0:0]", "[0:f::f:f:0:0]"},
        {"[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},   // a tie: the first run wins
        {"[1:0:2:0:0:0:3:0]", "[1:0:2::3:0]"},     // a single zero piece is never compressed
        {"[0:0:0:0:0:0:0:0]", "[::]"},
        {"[1:2:3:4:5:6:7:0]", "[1:2:3:4:5:6:7:0]"},
        {"[::FFFF:192.168.0.1]", "[::ffff:c0a8:1]"},
        {"[0001:02:003:0004::]", "[1:2:3:4::]"},
    };
    for (const auto& [host, serialized] : cases) {
        const auto url = parse_url("http://" + std::string(host) + "/");
        ASSERT_TRUE(url.ok()) << host;
        EXPECT_EQ(url->host(), serialized) << host;
    }
}

}  // namespace
}  // namespace quorvex::http
