/*
 * Checks the request validators against lists of accepted and rejected inputs: method and
 * header-name tokens, header values and ASCII lowercasing.
 */
#include "http/request_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvex::http {
namespace {

TEST(RequestChecks, MethodsAreTokens) {
    for (const char* method : {"GET", "get", "PATCH", "M-SEARCH", "X~!#$%&'*+.^_`|", "0"}) {
        EXPECT_TRUE(is_valid_method(method)) << method;
    }
    // Rejected methods include empty, whitespace, control bytes, a non-ASCII letter and the
    // separators ( ) / and quote.
    for (const char* method : {"", "GE T", "G\tET", "GET\r\n", "(GET)", "GÉT", "a/b", "a\"b"}) {
        EXPECT_FALSE(is_valid_method(method)) << method;
    }
}

TEST(RequestChecks, HeaderNamesAndValues) {
    EXPECT_TRUE(is_valid_header_name("X-Api-Key"));
    EXPECT_FALSE(is_valid_header_name("x api"));
    EXPECT_FALSE(is_valid_header_name(""));
    EXPECT_FALSE(is_valid_header_name("x:y"));

    EXPECT_TRUE(is_valid_header_value(""));
    // Bytes 0x80 and above are accepted in values even when they do not form valid UTF-8.
    EXPECT_TRUE(is_valid_header_value("a\tb c \xC3\xA9 \x80\xFF"));
    // Every byte below 0x20 is tried between two letters, and only tab may pass.
    for (int byte = 0; byte < 0x20; ++byte) {
        std::string value = "a";
        value.push_back(static_cast<char>(byte));
        value.push_back('b');
        EXPECT_EQ(is_valid_header_value(value), byte == '\t') << byte;
    }
    EXPECT_FALSE(is_valid_header_value("a\x7F"));
    // Only ASCII letters are lowered, and bytes above 0x7F stay as they are.
    EXPECT_EQ(to_lower_ascii("X-API-Key\xC3\x89"), "x-api-key\xC3\x89");
}

}  // namespace
}  // namespace quorvex::http
