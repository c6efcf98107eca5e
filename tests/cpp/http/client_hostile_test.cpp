// The client against servers that answer wrongly: heads a careful client must refuse, interim and
// final statuses told apart by their code, and bytes that arrive where no answer is due.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client_test_support.hpp"
#include "http/client.hpp"
#include "test_server.hpp"

namespace quorvex::http {
namespace {

using namespace std::chrono_literals;
using namespace client_test_support;
namespace ts = test_servers;

std::string send_failure(const ts::ScriptedServer& server, std::string_view path = "/") {
    return "error sending request for url (" + server.url(path) + ")";
}

// --- statuses ----------------------------------------------------------------------------------

TEST(ClientStatus, Http2FinalStatusesEndingInOneAreFinal) {
#ifndef QUORVEX_TEST_PYTHON
    GTEST_SKIP() << "no Python with hypercorn configured (configure with -DPython_EXECUTABLE=<venv python>)";
#else
    ts::HypercornServer server(QUORVEX_TEST_PYTHON, ts::test_identity());
    ASSERT_TRUE(server.wait_ready(30s)) << server.log();
    ClientOptions options = quick(2s);
    options.ca_bundle_pem = ts::test_identity().ca_pem;
    const Client client(options);
    for (const int status : {201, 301, 401, 421, 451}) {
        const std::string path = "/status/" + std::to_string(status);
        const RequestOutcome outcome = perform(client, make_request(server.url(path), "POST", {}, "create an order"));
        ASSERT_EQ(describe(outcome), "status " + std::to_string(status)) << server.log();
        const Response& response = std::get<Response>(outcome);
        EXPECT_EQ(response.version, "HTTP/2.0");
        // Sent once: the answer was not taken for an interim one and the POST repeated.
        EXPECT_NE(std::find(response.headers.begin(), response.headers.end(), Header{"x-seen", "1"}), response.headers.end())
            << status;
    }
#endif
}

TEST(ClientStatus, SwitchingProtocolsOnlyWhenAskedFor) {
    const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n";
    ts::ScriptedServer server(always({ts::send(switching), ts::silent()}));
    const Client client(quick(2s));
    EXPECT_EQ(describe(get(client, server.url())), send_failure(server));
    EXPECT_EQ(server.requests().size(), 1u);  // not retried

    const RequestOutcome asked = get(client, server.url(), {{"connection", "upgrade"}, {"upgrade", "other"}});
    ASSERT_EQ(describe(asked), "status 101");
    EXPECT_EQ(std::get<Response>(asked).body, "");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ClientStatus, InterimHeadsBeforeTheFinalOne) {
    ts::ScriptedServer server(always({ts::send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                                               "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"),
                                      ts::sleep(20ms), ts::send(ts::response(201, "made"))}));
    const RequestOutcome outcome = perform(Client(quick(2s)), make_request(server.url(), "POST", {}, "x"));
    ASSERT_EQ(describe(outcome), "status 201");
    EXPECT_EQ(std::get<Response>(outcome).body, "made");
    EXPECT_EQ(std::get<Response>(outcome).headers, (std::vector<Header>{{"content-length", "4"}}));
    EXPECT_EQ(server.requests().size(), 1u);
}

// --- malformed heads fail once -----------------------------------------------------------------

TEST(ClientMalformedHead, FailsOnceWithoutRetry) {
    std::string huge = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 40'000; ++i) huge += "x-h: v\r\n";
    huge += "content-length: 2\r\n\r\nok";
    const std::pair<const char*, std::string> heads[] = {
        {"40,000 headers", huge},
        {"two content lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
        {"a list of two content lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nabc"},
        {"a content length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nab"},
        {"obs-fold", "HTTP/1.1 200 OK\r\nX-A: a\r\n\tset-cookie: b=1\r\nContent-Length: 2\r\n\r\nok"},
        {"space before the colon", "HTTP/1.1 200 OK\r\nX-Sp : v\r\nContent-Length: 2\r\n\r\nok"},
        {"name that is not a token", "HTTP/1.1 200 OK\r\nX(a): v\r\nContent-Length: 2\r\n\r\nok"},
        {"non-UTF-8 name", "HTTP/1.1 200 OK\r\nX-\xE9t\xE9: v\r\nContent-Length: 2\r\n\r\nok"},
        {"empty name", "HTTP/1.1 200 OK\r\n: v\r\nContent-Length: 2\r\n\r\nok"},
        {"line without a colon", "HTTP/1.1 200 OK\r\nX-No-Colon\r\nContent-Length: 2\r\n\r\nok"},
        {"status that is no number", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    for (const auto& [name, head] : heads) {
        ts::ScriptedServer server(first(1, {ts::send(head), ts::close()}));
        const Client client(quick(2s));
        EXPECT_EQ(describe(get(client, server.url())), send_failure(server)) << name;
        EXPECT_EQ(server.requests().size(), 1u) << name;
        // The client is still fine afterwards.
        EXPECT_EQ(describe(get(client, server.url())), "status 200") << name;
    }
}

TEST(ClientMalformedHead, RepeatedEqualContentLengthsAreOneLength) {
    for (const char* head : {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok",
                             "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok"}) {
        ts::ScriptedServer server(always({ts::send(head)}));
        const RequestOutcome outcome = get(Client(quick(2s)), server.url());
        ASSERT_EQ(describe(outcome), "status 200") << head;
        EXPECT_EQ(std::get<Response>(outcome).body, "ok");
        EXPECT_EQ(std::get<Response>(outcome).content_length, std::optional<std::uint64_t>(2));
    }
}

TEST(ClientMalformedHead, TrailersAreNotHeaders) {
    ts::ScriptedServer server(always({ts::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum\r\n\r\n"
                                               "2\r\nok\r\n0\r\nX-Sum: \xC3\xA9t\xC3\xA9\r\nX-Other: 1\r\n\r\n")}));
    const RequestOutcome outcome = get(Client(quick(2s)), server.url());
    ASSERT_EQ(describe(outcome), "status 200");
    EXPECT_EQ(std::get<Response>(outcome).body, "ok");
    EXPECT_EQ(std::get<Response>(outcome).headers,
              (std::vector<Header>{{"transfer-encoding", "chunked"}, {"trailer", "x-sum"}}));
}

// --- message framing belongs to the client ------------------------------------------------------

TEST(ClientFraming, CallerFramingThatContradictsTheBodyIsRefused) {
    ts::ScriptedServer server(always({ts::send(ts::response(200, "ok"))}));
    const Client client(quick(2s));
    const std::string refused = "invalid HTTP header value: content-length or transfer-encoding does not match the body";
    struct Case {
        const char* name;
        const char* method;
        std::vector<Header> headers;
        std::optional<std::string> body;
    };
    const std::string smuggled = "x=1GET /admin HTTP/1.1\r\nHost: inside\r\n\r\n";
    const Case cases[] = {
        {"length shorter than the body", "POST", {{"Content-Length", "3"}}, smuggled},
        {"length longer than the body", "POST", {{"content-length", "100"}}, "abc"},
        {"length without a body", "GET", {{"content-length", "5"}}, std::nullopt},
        {"two different lengths", "POST", {{"Content-Length", "3"}, {"content-length", "4"}}, "abc"},
        {"length that is no number", "POST", {{"content-length", "3 "}}, "abc"},
        {"length and chunked", "POST", {{"content-length", "3"}, {"transfer-encoding", "chunked"}}, "abc"},
        {"chunked without a body", "GET", {{"transfer-encoding", "chunked"}}, std::nullopt},
        {"another coding", "POST", {{"transfer-encoding", "gzip, chunked"}}, "abc"},
        {"chunked twice", "POST", {{"Transfer-Encoding", "chunked"}, {"transfer-encoding", "chunked"}}, "abc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(perform(client, make_request(server.url(), c.method, c.headers, c.body))), refused) << c.name;
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.connections(), 0u);  // nothing was sent
}

TEST(ClientFraming, CallerFramingThatMatchesIsKept) {
    ts::ScriptedServer server([](const ts::ReceivedRequest& request, std::size_t) {
        return ts::Script{ts::send(ts::response(200, request.body))};
    });
    const Client client(quick(2s));
    struct Case {
        const char* name;
        const char* method;
        std::vector<Header> headers;
        std::optional<std::string> body;
        std::vector<std::string> lengths, codings;
    };
    const Case cases[] = {
        {"the body's length", "POST", {{"Content-Length", "3"}}, "abc", {"3"}, {}},
        {"the same length twice", "POST", {{"Content-Length", "3"}, {"content-length", "3"}}, "abc", {"3"}, {}},
        {"zero without a body", "POST", {{"content-length", "0"}}, std::nullopt, {"0"}, {}},
        {"chunked with a body", "POST", {{"Transfer-Encoding", "Chunked"}}, "abc", {}, {"Chunked"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const RequestOutcome outcome = perform(client, make_request(server.url(), c.method, c.headers, c.body));
        ASSERT_EQ(describe(outcome), "status 200") << c.name;
        EXPECT_EQ(std::get<Response>(outcome).body, c.body.value_or("")) << c.name;
        const ts::ReceivedRequest request = server.requests().at(i);
        EXPECT_EQ(request.values("content-length"), c.lengths) << c.name;
        EXPECT_EQ(request.values("transfer-encoding"), c.codings) << c.name;
    }
    EXPECT_EQ(server.requests().size(), std::size(cases));  // no request hid in a body
}

// --- bytes nobody asked for --------------------------------------------------------------------

TEST(ClientStrayBytes, IdleConnectionThatBecameReadableIsNotReused) {
    const std::string stray = ts::response(200, "WRONG");
    struct Case {
        const char* name;
        const char* method;
        std::string answer;
        int status;
    };
    const Case cases[] = {
        {"after a 204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204},
        {"after a HEAD answer", "HEAD", ts::response_head(200, {{"content-length", "5"}}), 200},
        {"after a complete body", "GET", ts::response(200, "first"), 200},
    };
    for (const Case& c : cases) {
        for (const bool later : {false, true}) {
            ts::ScriptedServer server([&](const ts::ReceivedRequest&, std::size_t index) {
                if (index > 0) return ts::Script{ts::send(ts::response(200, "right"))};
                if (later) return ts::Script{ts::send(c.answer), ts::sleep(30ms), ts::send(stray)};
                return ts::Script{ts::send(c.answer + stray)};
            });
            const Client client(quick(2s));
            ASSERT_EQ(describe(perform(client, make_request(server.url(), c.method))), "status " + std::to_string(c.status)) << c.name;
            std::this_thread::sleep_for(150ms);
            const RequestOutcome next = get(client, server.url());
            ASSERT_EQ(describe(next), "status 200") << c.name << (later ? ", later" : "");
            EXPECT_EQ(std::get<Response>(next).body, "right") << c.name << (later ? ", later" : "");
        }
    }
}

TEST(ClientStrayBytes, IdleConnectionsCloseOnTime) {
    ts::ScriptedServer server(always({ts::send(ts::response(200, "ok"))}));
    ClientOptions options = quick(2s);
    options.idle_connection_timeout = 1s;
    const Client client(options);
    ASSERT_EQ(describe(get(client, server.url())), "status 200");
    // Used again within its idle time: the idle time starts over.
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(describe(get(client, server.url())), "status 200");
    const auto idle_since = std::chrono::steady_clock::now();
    EXPECT_EQ(server.connections(), 1u);
    // Nothing else happens on the client: the pool must act on its own.
    ASSERT_TRUE(server.wait_closed_by_client(1, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - idle_since, 900ms);
    ASSERT_EQ(describe(get(client, server.url())), "status 200");
    EXPECT_EQ(server.connections(), 2u);
}

/// A listener on 127.0.0.1 whose accept queue is full: connections to it stay in their handshake.
class FullListener {
public:
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), size);
            fillers_.push_back(filler);
        }
        std::this_thread::sleep_for(50ms);
    }
    ~FullListener() {
        for (const int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

TEST(ClientCancellation, WhileConnectingLeavesNoStaleWatch) {
    FullListener stuck;
    ts::ScriptedServer server(always({ts::send(ts::response(200, "next"))}));
    const Client client(quick(2s));
    for (int round = 0; round < 3; ++round) {
        auto cancel = std::make_shared<runtime::Cancellation>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        client.request(make_request(stuck.url()), [calls](RequestOutcome) { ++*calls; }, cancel);
        std::this_thread::sleep_for(100ms);
        cancel->cancel();
        // The next request likely gets the same socket number.
        const auto started = std::chrono::steady_clock::now();
        const RequestOutcome next = get(client, server.url());
        ASSERT_EQ(describe(next), "status 200") << round;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << round;
    }
}

}  // namespace
}  // namespace quorvex::http
