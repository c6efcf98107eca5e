/*
 * Table-driven checks of two proxy helpers: bypasses_proxy, whether a host falls under a no-proxy
 * list, and forwards_requests, whether a proxy setting forwards requests.
 */
#include "http/proxy_env.hpp"

#include <gtest/gtest.h>

namespace quorvex::http {
namespace {

TEST(ProxyEnv, NoProxyLists) {
    struct Case {
        const char* host;
        const char* no_proxy;
        bool bypassed;
    };
    const Case cases[] = {
        {"example.com", "*", true},
        {"example.com", "example.com", true},
        {"api.example.com", "example.com", true},
        {"api.example.com", ".example.com", true},
        {"badexample.com", "example.com", false},
        {"example.com", "other.org, EXAMPLE.com", true},
        {"example.com", "other.org example.com", true},
        {"example.com", "", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"192.168.1.77", "192.168.1.64/26", true},
        {"192.168.1.128", "192.168.1.64/26", false},
        {"[::1]", "::1", true},
        {"[::1]", "[::1]", true},
        {"[2001:db8::5]", "2001:db8::/32", true},
        {"[2001:db9::5]", "2001:db8::/32", false},
        {"example.com", "10.0.0.0/8", false},
        {"10.1.2.3", "10.0.0.0/99", false},
    };
    for (const Case& c : cases) EXPECT_EQ(bypasses_proxy(c.host, c.no_proxy), c.bypassed) << c.host << " in " << c.no_proxy;
}

TEST(ProxyEnv, WhichProxiesForwardRequests) {
    // A bare host:port with no scheme still counts as forwarding, and the scheme compares ignoring
    // case.
    EXPECT_TRUE(forwards_requests("127.0.0.1:3128"));
    EXPECT_TRUE(forwards_requests("http://proxy:3128"));
    EXPECT_TRUE(forwards_requests("HTTPS://proxy:3128"));
    EXPECT_FALSE(forwards_requests("socks5h://proxy:1080"));
}

}  // namespace
}  // namespace quorvex::http
