#include "http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "client_test_support.hpp"
#include "detail_json.hpp"
#include "test_server.hpp"

namespace quorvex::http {
namespace {

using namespace std::chrono_literals;
using namespace client_test_support;
using std::chrono::milliseconds;
namespace ts = test_servers;

// --- what goes on the wire ---------------------------------------------------------------------

TEST(ClientWire, DefaultHeadersUnlessTheCallerSetsThem) {
    ts::ScriptedServer server(always({ts::send(ts::response(200))}));
    const Client client;
    struct Case {
        std::vector<Header> given;
        std::string user_agent, accept, accept_encoding;
    };
    const Case cases[] = {
        {{}, "quorvex/0.1.0", "*/*", "zstd"},
        {{{"User-Agent", "mine/2"}, {"ACCEPT", "text/plain"}, {"Accept-Encoding", "gzip"}}, "mine/2", "text/plain", "gzip"},
        {{{"accept-encoding", ""}}, "quorvex/0.1.0", "*/*", ""},  // an empty value still replaces the default
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(describe(get(client, server.url(), cases[i].given)), "status 200") << i;
        const ts::ReceivedRequest request = server.requests().at(i);
        EXPECT_EQ(request.values("user-agent"), std::vector<std::string>{cases[i].user_agent}) << i;
        EXPECT_EQ(request.values("accept"), std::vector<std::string>{cases[i].accept}) << i;
        EXPECT_EQ(request.values("accept-encoding"), std::vector<std::string>{cases[i].accept_encoding}) << i;
    }
}

TEST(ClientWire, CallerHeadersKeepTheirOrderInLowerCase) {
    ts::ScriptedServer server(always({ts::send(ts::response(200))}));
    const Client client;
    const std::vector<Header> given{{"B", "1"},     {"a", "2"}, {"X-Dup", "one"}, {"x-dup", "two"},
                                    {"x-bytes", "a\tb \xC3\xA9\x80\xFF"}, {"x-empty", ""}};
    ASSERT_EQ(describe(get(client, server.url(), given)), "status 200");
    std::vector<ts::WireHeader> sent;
    const ts::ReceivedRequest request = server.requests().at(0);
    for (const auto& header : request.headers) {
        if (header.first != "Host" && header.first != "user-agent" && header.first != "accept" &&
            header.first != "accept-encoding") {
            sent.push_back(header);
        }
    }
    const std::vector<ts::WireHeader> expected{{"b", "1"},     {"a", "2"}, {"x-dup", "one"}, {"x-dup", "two"},
                                               {"x-bytes", "a\tb \xC3\xA9\x80\xFF"}, {"x-empty", ""}};
    EXPECT_EQ(sent, expected);
}

TEST(ClientWire, MethodsAndBodiesAsGiven) {
    ts::ScriptedServer server([](const ts::ReceivedRequest& request, std::size_t) {
        // A HEAD response announces a body it does not send: the client must not wait for it.
        if (request.method == "HEAD") return ts::Script{ts::send(ts::response_head(200, {{"content-length", "100"}}))};
        return ts::Script{ts::send(ts::response(200, request.method + " " + request.body))};
    });
    const Client client(quick(300ms, 5s));
    struct Case {
        const char* method;
        std::optional<std::string> body;
        const char* content_length;  // nullptr: none expected
    };
    const std::string large(5000, 'x');  // large enough for curl's "Expect: 100-continue"
    const Case cases[] = {
        {"GET", std::nullopt, nullptr}, {"DELETE", std::nullopt, nullptr}, {"POST", "", "0"},
        {"POST", large, "5000"},       {"PUT", "put me", "6"},            {"PATCH", "{}", "2"},
        {"M-SEARCH", "x", "1"},        {"HEAD", std::nullopt, nullptr},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const RequestOutcome outcome = perform(client, make_request(server.url("/m"), c.method, {}, c.body));
        ASSERT_EQ(describe(outcome), "status 200") << c.method;
        const ts::ReceivedRequest request = server.requests().at(i);
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.body, c.body.value_or(""));
        EXPECT_EQ(request.values("content-length"),
                  c.content_length ? std::vector<std::string>{c.content_length} : std::vector<std::string>{})
            << c.method;
        // Nothing the caller did not ask for.
        EXPECT_TRUE(request.values("content-type").empty()) << c.method;
        EXPECT_TRUE(request.values("expect").empty()) << c.method;
        EXPECT_TRUE(request.values("transfer-encoding").empty()) << c.method;
        const auto& response = std::get<Response>(outcome);
        EXPECT_EQ(response.body, c.method == std::string("HEAD") ? "" : std::string(c.method) + " " + c.body.value_or(""));
    }
}

TEST(ClientWire, ResponseFields) {
    ts::ScriptedServer server([](const ts::ReceivedRequest& request, std::size_t) {
        if (request.target == "/interim") {
            // An interim head goes before the final one; only the final one counts.
            return ts::Script{ts::send("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                                       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")};
        }
        if (request.target == "/until-close") return ts::Script{ts::send("HTTP/1.1 200 OK\r\n\r\nto the end"), ts::close()};
        if (request.target == "/chunked") {
            return ts::Script{ts::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"),
                              ts::sleep(20ms), ts::send("6\r\n world\r\n0\r\n\r\n")};
        }
        return ts::Script{
            ts::send("HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Multi: a\r\nx-multi: b\r\nSet-Cookie: k=v\r\n\r\nhello")};
    });
    const Client client;

    const RequestOutcome fixed = get(client, server.url("/fixed?q=1#frag"));
    ASSERT_EQ(describe(fixed), "status 201");
    const auto& response = std::get<Response>(fixed);
    EXPECT_EQ(response.version, "HTTP/1.1");
    EXPECT_EQ(response.url, server.url("/fixed?q=1#frag"));
    EXPECT_EQ(server.requests().at(0).target, "/fixed?q=1");  // the fragment stays with the client
    const std::vector<Header> headers{{"content-length", "5"}, {"x-multi", "a"}, {"x-multi", "b"}, {"set-cookie", "k=v"}};
    EXPECT_EQ(response.headers, headers);
    EXPECT_EQ(response.content_length, std::optional<std::uint64_t>(5));
    EXPECT_EQ(response.body, "hello");

    const RequestOutcome chunked = get(client, server.url("/chunked"));
    ASSERT_EQ(describe(chunked), "status 200");
    EXPECT_EQ(std::get<Response>(chunked).body, "hello world");
    EXPECT_EQ(std::get<Response>(chunked).content_length, std::nullopt);

    const RequestOutcome until_close = get(client, server.url("/until-close"));
    ASSERT_EQ(describe(until_close), "status 200");
    EXPECT_EQ(std::get<Response>(until_close).body, "to the end");
    EXPECT_EQ(std::get<Response>(until_close).content_length, std::nullopt);

    const RequestOutcome interim = get(client, server.url("/interim"));
    ASSERT_EQ(describe(interim), "status 200");
    EXPECT_EQ(std::get<Response>(interim).headers, (std::vector<Header>{{"content-length", "2"}}));
    EXPECT_EQ(std::get<Response>(interim).body, "ok");
}

/// One chunk of a chunked body; the empty chunk ends the body.
std::string chunk(std::string_view data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size).append(data).append("\r\n");
}

/// A zstd frame holding `content` in one raw block (single segment, size in one byte).
std::string zstd_frame(std::string_view content) {
    std::string frame("\x28\xB5\x2F\xFD\x20", 5);
    frame += static_cast<char>(content.size());
    const auto block = static_cast<std::uint32_t>(1u | (content.size() << 3));  // last block, raw
    for (const int shift : {0, 8, 16}) frame += static_cast<char>((block >> shift) & 0xFFu);
    return frame.append(content);
}

TEST(ClientWire, ZstdIsDecodedAndOtherCodingsPassThrough) {
    const std::string frame = zstd_frame("zstd says hello");
    const std::string gzip("\x1F\x8B\x08\x00 not really gzip", 21);
    ts::ScriptedServer server([&](const ts::ReceivedRequest& request, std::size_t) {
        const std::vector<ts::WireHeader> zstd{{"Content-Encoding", "zstd"}, {"x-other", "kept"}};
        if (request.target == "/zstd") return ts::Script{ts::send(ts::response(200, frame, zstd))};
        if (request.target == "/zstd-chunked") {
            // Split inside the block header: the decoder must carry its state across writes.
            return ts::Script{ts::send(ts::response_head(200, {{"content-encoding", "zstd"}, {"transfer-encoding", "chunked"}}) +
                                       chunk(frame.substr(0, 7))),
                              ts::sleep(20ms), ts::send(chunk(frame.substr(7)) + chunk(""))};
        }
        if (request.target == "/gzip") return ts::Script{ts::send(ts::response(200, gzip, {{"content-encoding", "gzip"}}))};
        if (request.target == "/corrupt") return ts::Script{ts::send(ts::response(200, "not zstd at all", zstd))};
        return ts::Script{ts::send(ts::response(200, frame.substr(0, frame.size() - 3), zstd))};  // cut-off frame
    });
    const Client client;

    for (const char* path : {"/zstd", "/zstd-chunked"}) {
        const RequestOutcome outcome = get(client, server.url(path));
        ASSERT_EQ(describe(outcome), "status 200") << path;
        const auto& response = std::get<Response>(outcome);
        EXPECT_EQ(response.body, "zstd says hello") << path;
        EXPECT_EQ(response.content_length, std::nullopt) << path;
        for (const auto& [name, value] : response.headers) {
            EXPECT_NE(name, "content-encoding") << path;
            EXPECT_NE(name, "content-length") << path;
        }
    }
    EXPECT_EQ(std::get<Response>(get(client, server.url("/zstd"))).headers, (std::vector<Header>{{"x-other", "kept"}}));

    const RequestOutcome gzipped = get(client, server.url("/gzip"), {{"accept-encoding", "gzip"}});
    ASSERT_EQ(describe(gzipped), "status 200");
    EXPECT_EQ(std::get<Response>(gzipped).body, gzip);
    EXPECT_EQ(std::get<Response>(gzipped).content_length, std::optional<std::uint64_t>(gzip.size()));
    EXPECT_EQ(std::get<Response>(gzipped).headers.back(), (Header{"content-encoding", "gzip"}));

    for (const char* path : {"/corrupt", "/truncated"}) {
        EXPECT_EQ(describe(get(client, server.url(path))), "error decoding response body") << path;
    }
}

// --- checks before anything is sent ------------------------------------------------------------

TEST(ClientChecks, BadHeadersFailBeforeAnythingIsSent) {
    ts::ScriptedServer server(always({ts::send(ts::response(200))}));
    const Client client;
    struct Case {
        std::vector<Header> headers;
        HttpError::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {{{"x api", "v"}}, HttpError::Kind::bad_header_name, "invalid HTTP header name"},
        {{{"", "v"}}, HttpError::Kind::bad_header_name, "invalid HTTP header name"},
        {{{"x-ok", "a\nb"}}, HttpError::Kind::bad_header_value, "failed to parse header value"},
        {{{"x-ok", "a\x7F"}}, HttpError::Kind::bad_header_value, "failed to parse header value"},
        // The first failing pair decides.
        {{{"x-fine", "1"}, {"x-ok", "bad\r"}, {"bad name", "v"}}, HttpError::Kind::bad_header_value, "failed to parse header value"},
        {{{"bad name", "v"}, {"x-ok", "a\nb"}}, HttpError::Kind::bad_header_name, "invalid HTTP header name"},
    };
    for (const Case& c : cases) {
        const RequestOutcome outcome = get(client, server.url(), c.headers);
        ASSERT_TRUE(std::holds_alternative<HttpError>(outcome)) << describe(outcome);
        EXPECT_EQ(std::get<HttpError>(outcome).kind, c.kind);
        EXPECT_EQ(describe(outcome), c.text);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.connections(), 0u);
}

TEST(ClientChecks, OnlyHttpAndHttpsAreSent) {
    ts::ScriptedServer server(always({ts::send(ts::response(200))}));
    const Client client(quick());
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    for (const std::string& url : {"ftp://" + authority + "/file.txt", "ws://" + authority + "/", std::string("file:///etc/hosts")}) {
        EXPECT_EQ(describe(get(client, url)), "builder error for url (" + url + ")");
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.connections(), 0u);
}

// --- retries -----------------------------------------------------------------------------------

TEST(ClientRetry, StatusesDecideWhetherToRetry) {
    struct Case {
        int status;
        std::size_t times;  // answered that many times, then 200
        int final_status;
        std::size_t requests;
    };
    const Case cases[] = {
        {503, 3, 200, 4}, {500, 1, 200, 2}, {504, 1, 200, 2}, {429, 1, 200, 2},
        {408, 1, 200, 2}, {404, 1, 404, 1}, {400, 1, 400, 1}, {409, 1, 409, 1},
    };
    for (const Case& c : cases) {
        ts::ScriptedServer server(first(c.times, {ts::send(ts::response(c.status, "again"))}));
        const Client client(quick(5s));
        // A body goes out again with every attempt.
        const RequestOutcome outcome = perform(client, make_request(server.url(), "POST", {}, "payload"));
        EXPECT_EQ(describe(outcome), "status " + std::to_string(c.final_status)) << c.status;
        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), c.requests) << c.status;
        for (const auto& request : requests) EXPECT_EQ(request.body, "payload") << c.status;
    }
}

TEST(ClientRetry, PersistentErrorStatusReturnsTheLastResponse) {
    ts::ScriptedServer server([](const ts::ReceivedRequest&, std::size_t index) {
        return ts::Script{ts::send(ts::response(500, "attempt " + std::to_string(index)))};
    });
    const ClientOptions options = quick(400ms);
    const Client client(options);
    const RequestOutcome outcome = get(client, server.url());
    ASSERT_EQ(describe(outcome), "status 500");
    const std::size_t requests = server.requests().size();
    EXPECT_GE(requests, 2u);
    EXPECT_LE(requests, options.retry.max_retries() + 1u);
    EXPECT_EQ(std::get<Response>(outcome).body, "attempt " + std::to_string(requests - 1));
}

TEST(ClientRetry, RefusedConnectionIsRetried) {
    const std::string url = "http://127.0.0.1:" + std::to_string(ts::unused_port()) + "/";
    const ClientOptions options = quick(400ms);
    const long retries = retries_in(describe(get(Client(options), url)));
    EXPECT_GE(retries, 1);
    EXPECT_LE(retries, static_cast<long>(options.retry.max_retries()));

    // Without time for a retry the attempt's own text comes back.
    EXPECT_EQ(describe(get(Client(quick(0ms)), url)), "error sending request for url (" + url + ")");
}

TEST(ClientRetry, ConnectionDroppedBeforeTheHeadIsRetried) {
    const std::pair<const char*, ts::Script> faults[] = {
        {"reset", {ts::reset()}},
        {"close", {ts::close()}},
        {"cut-off head", {ts::send("HTTP/1.1 200 OK\r\nContent-Le"), ts::close()}},
    };
    for (const auto& [name, fault] : faults) {
        {
            ts::ScriptedServer server(first(2, fault));
            EXPECT_EQ(describe(get(Client(quick(5s)), server.url())), "status 200") << name;
            EXPECT_EQ(server.connections(), 3u) << name;
        }
        {
            // Dropped every time: the error names the retries actually made.
            ts::ScriptedServer server(always(fault));
            const std::string text = describe(get(Client(quick(400ms)), server.url()));
            EXPECT_GE(retries_in(text), 1) << name << ": " << text;
            EXPECT_EQ(retries_in(text) + 1, static_cast<long>(server.connections())) << name << ": " << text;
        }
    }
}

TEST(ClientRetry, TimeoutBeforeTheHeadIsRetried) {
    ts::ScriptedServer server(always({ts::silent()}));
    ClientOptions options = quick(500ms, 150ms);
    const std::string text = describe(get(Client(options), server.url()));
    EXPECT_GE(retries_in(text), 1) << text;
    EXPECT_EQ(retries_in(text) + 1, static_cast<long>(server.connections())) << text;
}

TEST(ClientRetry, BodyFailuresAreNotRetried) {
    const std::string head = ts::response_head(200, {{"content-length", "100"}});
    ts::Script trickle{ts::send(head + "x")};
    for (int i = 0; i < 20; ++i) {
        trickle.push_back(ts::sleep(50ms));
        trickle.push_back(ts::send("x"));
    }
    const std::pair<const char*, ts::Script> faults[] = {
        {"truncated", {ts::send(head + std::string(10, 'x')), ts::close()}},
        {"reset mid-body", {ts::send(head + std::string(10, 'x')), ts::sleep(20ms), ts::reset()}},
        {"cut-off chunk", {ts::send("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhel"), ts::close()}},
        {"slower than the attempt time-out", trickle},
    };
    for (const auto& [name, fault] : faults) {
        ts::ScriptedServer server(first(1, fault));
        const Client client(quick(5s, 500ms));
        EXPECT_EQ(describe(get(client, server.url())), "error decoding response body") << name;
        EXPECT_EQ(server.requests().size(), 1u) << name;
        // The client is still fine afterwards.
        EXPECT_EQ(describe(get(client, server.url())), "status 200") << name;
    }
}

// --- redirects ---------------------------------------------------------------------------------

TEST(ClientRedirects, AtMostTenAreFollowed) {
    for (const int hops : {10, 11}) {
        std::uint16_t port = 0;
        ts::ScriptedServer server([&port, hops](const ts::ReceivedRequest& request, std::size_t) {
            const int at = std::stoi(request.target.substr(3));  // "/r/N"
            if (at >= hops) return ts::Script{ts::send(ts::response(200, "end"))};
            // Alternately absolute and relative locations.
            const std::string next = (at % 2 == 0 ? "http://127.0.0.1:" + std::to_string(port) : std::string()) + "/r/" +
                                     std::to_string(at + 1);
            return ts::Script{ts::send(ts::response(302, "", {{"location", next}}))};
        });
        port = server.port();
        const RequestOutcome outcome = get(Client(quick()), server.url("/r/0"));
        if (hops == 10) {
            ASSERT_EQ(describe(outcome), "status 200");
            EXPECT_EQ(std::get<Response>(outcome).url, server.url("/r/10"));
        } else {
            EXPECT_EQ(describe(outcome), "error following redirect for url (" + server.url("/r/10") + ")");
        }
        EXPECT_EQ(server.requests().size(), 11u) << hops << " hops";  // not retried
    }
}

TEST(ClientRedirects, CredentialsStayWithTheirOrigin) {
    ts::ScriptedServer elsewhere(always({ts::send(ts::response(200, "elsewhere"))}));
    std::uint16_t port = 0;
    ts::ScriptedServer origin([&](const ts::ReceivedRequest& request, std::size_t) {
        std::string location;
        if (request.target == "/same") location = "/final";
        if (request.target == "/other-port") location = elsewhere.url("/final");
        if (request.target == "/other-host") location = "http://localhost:" + std::to_string(port) + "/final";
        if (location.empty()) return ts::Script{ts::send(ts::response(200, "origin"))};
        return ts::Script{ts::send(ts::response(301, "", {{"location", location}}))};
    });
    port = origin.port();
    const std::vector<Header> headers{{"authorization", "Basic eDp5"}, {"cookie", "a=1"},
                                      {"cookie2", "b=2"},              {"proxy-authorization", "Basic eDp5"},
                                      {"www-authenticate", "Basic"},   {"x-keep", "yes"}};
    const char* sensitive[] = {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"};
    const Client client;

    ASSERT_EQ(describe(get(client, origin.url("/same"), headers)), "status 200");
    for (const char* name : sensitive) EXPECT_EQ(origin.requests().back().values(name).size(), 1u) << name;

    for (const char* path : {"/other-port", "/other-host"}) {
        ASSERT_EQ(describe(get(client, origin.url(path), headers)), "status 200") << path;
        const ts::ReceivedRequest last = std::string(path) == "/other-port" ? elsewhere.requests().back() : origin.requests().back();
        EXPECT_EQ(last.target, "/final");
        for (const char* name : sensitive) EXPECT_TRUE(last.values(name).empty()) << path << ": " << name;
        EXPECT_EQ(last.values("x-keep"), std::vector<std::string>{"yes"}) << path;
    }
}

TEST(ClientRedirects, LocationIsResolvedByTheUrlStandard) {
    ts::ScriptedServer server([](const ts::ReceivedRequest& request, std::size_t) {
        if (request.target == "/from/here") {
            return ts::Script{ts::send(ts::response(302, "", {{"location", "n e\txt?a b&c=%2F&d=\xC3\xA9#part"}}))};
        }
        return ts::Script{ts::send(ts::response(200, request.target))};
    });
    const RequestOutcome outcome = get(Client(quick()), server.url("/from/here"));
    ASSERT_EQ(describe(outcome), "status 200");
    // The tab goes, spaces and non-ASCII are percent-encoded, existing escapes keep their case.
    EXPECT_EQ(std::get<Response>(outcome).body, "/from/n%20ext?a%20b&c=%2F&d=%C3%A9");
    EXPECT_EQ(std::get<Response>(outcome).url, server.url("/from/n%20ext?a%20b&c=%2F&d=%C3%A9#part"));
}

TEST(ClientRedirects, MethodAndBodyAfterARedirect) {
    ts::ScriptedServer server([](const ts::ReceivedRequest& request, std::size_t) {
        if (request.target.starts_with("/to/")) {
            return ts::Script{ts::send(ts::response(std::stoi(request.target.substr(4)), "", {{"location", "/final"}}))};
        }
        return ts::Script{ts::send(ts::response(200))};
    });
    struct Case {
        int status;
        const char* method;
        const char* then;
        bool body_kept;
    };
    const Case cases[] = {
        {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false}, {303, "PUT", "GET", false},
        {302, "PUT", "PUT", true},   {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
    };
    const Client client;
    for (const Case& c : cases) {
        const Request request = make_request(server.url("/to/" + std::to_string(c.status)), c.method,
                                             {{"content-type", "text/plain"}}, "the body");
        ASSERT_EQ(describe(perform(client, request)), "status 200") << c.status << " " << c.method;
        const ts::ReceivedRequest last = server.requests().back();
        EXPECT_EQ(last.target, "/final");
        EXPECT_EQ(last.method, c.then) << c.status << " " << c.method;
        EXPECT_EQ(last.body, c.body_kept ? "the body" : "") << c.status << " " << c.method;
        EXPECT_EQ(last.values("content-type").size(), c.body_kept ? 1u : 0u) << c.status << " " << c.method;
    }
}

// --- cancellation ------------------------------------------------------------------------------

/// Starts a request that may never complete; counts how often its callback runs.
std::shared_ptr<std::atomic<int>> start(const Client& client, Request request, runtime::CancellationPtr cancel) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    client.request(std::move(request), [calls](RequestOutcome) { ++*calls; }, std::move(cancel));
    return calls;
}

TEST(ClientCancellation, AbortsAPendingTransfer) {
    ts::ScriptedServer server(always({ts::silent()}));
    const Client client;
    auto cancel = std::make_shared<runtime::Cancellation>();
    const auto calls = start(client, make_request(server.url()), cancel);
    ASSERT_TRUE(server.wait_requests(1, 5s));
    cancel->cancel();
    EXPECT_TRUE(server.wait_closed_by_client(1, 1s));
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(calls->load(), 1);
    EXPECT_EQ(server.connections(), 1u);
}

TEST(ClientCancellation, FiredBeforeTheStart) {
    ts::ScriptedServer server(always({ts::silent()}));
    const Client client;
    auto cancel = std::make_shared<runtime::Cancellation>();
    cancel->cancel();
    const auto calls = start(client, make_request(server.url()), cancel);
    std::this_thread::sleep_for(300ms);
    // Either nothing was sent, or what was sent is abandoned at once.
    const std::size_t opened = server.connections();
    EXPECT_TRUE(server.wait_closed_by_client(opened, 1s)) << opened << " connection(s) left open";
    EXPECT_EQ(server.connections(), opened);
    EXPECT_LE(calls->load(), 1);
}

TEST(ClientCancellation, EndsTheRetrySleep) {
    // The first connection is reset, the next ones would hang.
    ts::ScriptedServer flaky([](const ts::ReceivedRequest&, std::size_t index) {
        return index == 0 ? ts::Script{ts::reset()} : ts::Script{ts::silent()};
    });
    ClientOptions options;
    options.retry = RetryPolicy{1000ms, 1000ms, 60s};
    const Client client(options);
    auto cancel = std::make_shared<runtime::Cancellation>();
    const auto calls = start(client, make_request(flaky.url()), cancel);
    ASSERT_TRUE(flaky.wait_requests(1, 5s));
    std::this_thread::sleep_for(50ms);
    cancel->cancel();
    // The sleep lasts up to a second; a retry that still happened would hang on the silent answer.
    std::this_thread::sleep_for(1100ms);
    EXPECT_LE(flaky.connections(), 2u);
    EXPECT_EQ(flaky.closed_by_client(), flaky.connections() - 1);
    EXPECT_LE(calls->load(), 1);
}

// --- connection pool ---------------------------------------------------------------------------

TEST(ClientPool, ConnectionsAreReusedAndShared) {
    ts::ScriptedServer server([](const ts::ReceivedRequest& request, std::size_t) {
        return ts::Script{ts::send(ts::response(200, request.target))};
    });
    const Client client;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(describe(get(client, server.url("/seq"))), "status 200");
    EXPECT_EQ(server.connections(), 1u);

    constexpr int kConcurrent = 32;
    std::vector<std::future<RequestOutcome>> outcomes;
    for (int i = 0; i < kConcurrent; ++i) {
        outcomes.push_back(std::async(std::launch::async, [&client, &server, i] {
            return get(client, server.url("/c/" + std::to_string(i)));
        }));
    }
    for (int i = 0; i < kConcurrent; ++i) {
        const RequestOutcome outcome = outcomes[static_cast<std::size_t>(i)].get();
        ASSERT_EQ(describe(outcome), "status 200") << i;
        EXPECT_EQ(std::get<Response>(outcome).body, "/c/" + std::to_string(i));
    }
}

TEST(ClientPool, ConcurrentRequestsToAFreshPlainHostDoNotWaitForEachOther) {
    ts::ScriptedServer server([](const ts::ReceivedRequest& request, std::size_t) {
        if (request.target == "/slow") return ts::Script{ts::sleep(1500ms), ts::send(ts::response(200, "slow"))};
        return ts::Script{ts::send(ts::response(200, "fast"))};
    });
    const Client client;
    const auto started = std::chrono::steady_clock::now();
    auto slow = std::async(std::launch::async, [&] { return get(client, server.url("/slow")); });
    std::this_thread::sleep_for(20ms);
    std::vector<std::future<RequestOutcome>> fast;
    for (int i = 0; i < 4; ++i) fast.push_back(std::async(std::launch::async, [&] { return get(client, server.url("/fast")); }));
    for (auto& outcome : fast) ASSERT_EQ(describe(outcome.get()), "status 200");
    // HTTP/1.1 cannot multiplex: waiting for the first connection would hold the others back.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
    EXPECT_EQ(describe(slow.get()), "status 200");
    // The slow one's connection and at least one more (a fast one may reuse another's).
    EXPECT_GE(server.connections(), 2u);
}

TEST(ClientPool, ABurstsConnectionsStayPooled) {
    ts::ScriptedServer server(always({ts::sleep(100ms), ts::send(ts::response(200, "ok"))}));
    const Client client;
    constexpr std::size_t kInFlight = 24;
    for (int wave = 0; wave < 3; ++wave) {
        std::vector<std::future<RequestOutcome>> outcomes;
        for (std::size_t i = 0; i < kInFlight; ++i) {
            outcomes.push_back(std::async(std::launch::async, [&] { return get(client, server.url()); }));
        }
        for (auto& outcome : outcomes) ASSERT_EQ(describe(outcome.get()), "status 200") << wave;
    }
    // The first wave opened (up to) one connection per request; the next waves reuse them.
    EXPECT_LE(server.connections(), kInFlight);
}

TEST(ClientPool, RequestsOutliveTheirClient) {
    ts::ScriptedServer server(always({ts::sleep(100ms), ts::send(ts::response(200, "late"))}));
    auto promise = std::make_shared<std::promise<RequestOutcome>>();
    auto future = promise->get_future();
    {
        const Client client;
        client.request(make_request(server.url()), [promise](RequestOutcome outcome) { promise->set_value(std::move(outcome)); });
    }
    ASSERT_EQ(future.wait_for(kRequestBound), std::future_status::ready);
    const RequestOutcome outcome = future.get();
    ASSERT_EQ(describe(outcome), "status 200");
    EXPECT_EQ(std::get<Response>(outcome).body, "late");
}

// --- TLS, HTTP/2 and proxies -------------------------------------------------------------------

ClientOptions trusting_test_ca(ClientOptions options = {}) {
    options.ca_bundle_pem = ts::test_identity().ca_pem;
    return options;
}

TEST(ClientTls, TrustedThroughTheInjectedCa) {
    ts::ScriptedServer server(always({ts::send(ts::response(200, "secure"))}), &ts::test_identity());
    const Client client(trusting_test_ca());
    for (const std::string& url : {server.url("/a"), "https://localhost:" + std::to_string(server.port()) + "/b"}) {
        const RequestOutcome outcome = get(client, url);
        ASSERT_EQ(describe(outcome), "status 200") << url;
        EXPECT_EQ(std::get<Response>(outcome).body, "secure");
        EXPECT_EQ(std::get<Response>(outcome).version, "HTTP/1.1");  // the server offers no ALPN
    }
}

TEST(ClientTls, UntrustedCertificateIsRetried) {
    ts::ScriptedServer server(always({ts::send(ts::response(200))}), &ts::test_identity());
    // The built-in roots do not know the test CA: every handshake fails. Each attempt loads the
    // whole built-in store, slow under the sanitizers: leave time for a few.
    ClientOptions options;
    options.retry = RetryPolicy{20ms, 50ms, 1000ms};
    const std::string text = describe(get(Client(options), server.url()));
    EXPECT_GE(retries_in(text), 1) << text;
    EXPECT_EQ(retries_in(text) + 1, static_cast<long>(server.connections())) << text;
    EXPECT_TRUE(server.requests().empty());
}

TEST(ClientHttp2, NegotiatedOverTls) {
#ifndef QUORVEX_TEST_PYTHON
    GTEST_SKIP() << "no Python with hypercorn configured (configure with -DPython_EXECUTABLE=<venv python>)";
#else
    ts::HypercornServer server(QUORVEX_TEST_PYTHON, ts::test_identity());
    ASSERT_TRUE(server.wait_ready(30s)) << server.log();
    const Client client(trusting_test_ca());

    const RequestOutcome outcome = get(client, server.url("/h2"), {{"x-b", "1"}, {"x-a", "2"}});
    ASSERT_EQ(describe(outcome), "status 200") << server.log();
    const Response& response = std::get<Response>(outcome);
    EXPECT_EQ(response.version, "HTTP/2.0");
    // The app echoes the version it saw and the request headers, one per line.
    const std::string& echo = response.body;
    EXPECT_TRUE(echo.starts_with("HTTP/2\n")) << echo;
    for (const char* line : {"\nuser-agent: quorvex/0.1.0", "\naccept: */*", "\naccept-encoding: zstd"}) {
        EXPECT_NE(echo.find(line), std::string::npos) << line << " in\n" << echo;
    }
    EXPECT_LT(echo.find("\nx-b: 1"), echo.find("\nx-a: 2")) << echo;

    // Concurrent requests share the negotiated protocol.
    std::vector<std::future<RequestOutcome>> outcomes;
    for (int i = 0; i < 8; ++i) {
        outcomes.push_back(std::async(std::launch::async, [&] { return get(client, server.url("/many")); }));
    }
    for (auto& future : outcomes) {
        const RequestOutcome each = future.get();
        ASSERT_EQ(describe(each), "status 200");
        EXPECT_EQ(std::get<Response>(each).version, "HTTP/2.0");
    }
#endif
}

TEST(ClientWire, RequestTargetAndHostAreTheUrlsSerialisation) {
    ts::ScriptedServer server([](const ts::ReceivedRequest& request, std::size_t) {
        return ts::Script{ts::send(ts::response(200, request.target))};
    });
    const ts::ScopedEnv no_proxy("http_proxy"), no_proxy_upper("HTTP_PROXY"), no_all("all_proxy"), no_all_upper("ALL_PROXY");
    const Client client(quick());
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    const std::pair<std::string, std::string> cases[] = {
        {"/test?", "/test?"},  // an empty query keeps its "?"
        {"/a?b#c", "/a?b"},
        {"/%7e/%7E?q=%2f", "/%7e/%7E?q=%2f"},
        {"/../x/./y?", "/x/y?"},
    };
    for (const auto& [path, target] : cases) {
        const RequestOutcome outcome = get(client, "http://" + authority + path);
        ASSERT_EQ(describe(outcome), "status 200") << path;
        EXPECT_EQ(std::get<Response>(outcome).body, target) << path;
        EXPECT_EQ(server.requests().back().values("host"), std::vector<std::string>{authority}) << path;
    }
}

TEST(ClientProxy, ForwardedRequestsCarryTheUrlsSerialisation) {
    ts::ForwardProxy proxy;
    const ts::ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    const ts::ScopedEnv no_proxy("no_proxy", ""), no_proxy_upper("NO_PROXY", "");
    const Client client(quick(0ms));
    struct Case {
        std::string url, target, host;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/test?", "http://127.0.0.1:1/test?", "127.0.0.1:1"},
        {"http://[::1]/x?#f", "http://[::1]/x?", "[::1]"},
        {"http://[::1]:81/", "http://[::1]:81/", "[::1]:81"},
        {"http://user:secret@example.test/a", "http://example.test/a", "example.test"},  // credentials never in the line
        // Hosts the URL Standard allows and libcurl's parser does not.
        {"http://!\"$&'()*+,-.;=_`{}~/", "http://!\"$&'()*+,-.;=_`{}~/", "!\"$&'()*+,-.;=_`{}~"},
        {"http://xn--ls8h=/", "http://xn--ls8h=/", "xn--ls8h="},
    };
    for (const Case& c : cases) {
        const std::size_t before = proxy.requests().size();
        const RequestOutcome outcome = get(client, c.url);
        // The proxy refuses every host but 127.0.0.1 with 403; what it received is what counts.
        EXPECT_TRUE(std::holds_alternative<Response>(outcome)) << c.url << ": " << describe(outcome);
        ASSERT_EQ(proxy.requests().size(), before + 1) << c.url;
        const ts::ReceivedRequest request = proxy.requests().back();
        EXPECT_EQ(request.target, c.target) << c.url;
        EXPECT_EQ(request.values("host"), std::vector<std::string>{c.host}) << c.url;
    }
}

TEST(ClientProxy, UrlTestDataGoesOnTheWireAsSerialised) {
    ts::ForwardProxy proxy;
    const ts::ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    const ts::ScopedEnv no_proxy("no_proxy", ""), no_proxy_upper("NO_PROXY", "");
    const Client client(quick(0ms));
    const test_json::Value data = test_json::read_file(std::string(QUORVEX_TEST_DATA_DIR) + "/url/urltestdata.json");
    int sent = 0;
    for (const test_json::Value& test : data.array) {
        if (!test.is_object() || test["failure"].boolean || test["protocol"].string != "http:") continue;
        const std::string& hostname = test["hostname"].string;
        if (hostname.empty() || hostname == "127.0.0.1" || hostname == "localhost") continue;  // the proxy would connect
        const auto base = test["base"].is_null() ? std::nullopt : std::optional(parse_url(test["base"].string));
        const auto url = base ? parse_url(test["input"].string, base->value()) : parse_url(test["input"].string);
        ASSERT_TRUE(url.ok()) << test["input"].string;
        // The href without its fragment, and without credentials (those go in a header).
        std::string target = url->href().substr(0, url->href().find('#'));
        if (const std::size_t at = target.find('@'); url->has_credentials() && at != std::string::npos) {
            target.erase(std::string_view("http://").size(), at + 1 - std::string_view("http://").size());
        }
        const std::size_t before = proxy.requests().size();
        const RequestOutcome outcome = get(client, url->href());
        EXPECT_TRUE(std::holds_alternative<Response>(outcome)) << url->href() << ": " << describe(outcome);
        ASSERT_EQ(proxy.requests().size(), before + 1) << url->href();
        const ts::ReceivedRequest request = proxy.requests().back();
        EXPECT_EQ(request.target, target) << test["input"].string;
        EXPECT_EQ(request.values("host"), std::vector<std::string>{test["host"].string}) << test["input"].string;
        ++sent;
    }
    EXPECT_GT(sent, 100);
}

TEST(ClientProxy, UpperCaseHttpProxyUnlessCgi) {
    ts::ForwardProxy proxy;
    ts::ScriptedServer origin(always({ts::send(ts::response(200, "origin"))}));
    const ts::ScopedEnv lower("http_proxy"), no_all("all_proxy"), no_all_upper("ALL_PROXY");
    const ts::ScopedEnv no_proxy("no_proxy", ""), no_proxy_upper("NO_PROXY", "");
    const ts::ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    {
        const ts::ScopedEnv not_cgi("REQUEST_METHOD");
        ASSERT_EQ(describe(get(Client(quick()), origin.url("/via"))), "status 200");
        EXPECT_EQ(proxy.request_lines().size(), 1u);
    }
    {
        // In a CGI program HTTP_PROXY may come from a request header ("Proxy:"): ignored.
        const ts::ScopedEnv cgi("REQUEST_METHOD", "GET");
        ASSERT_EQ(describe(get(Client(quick()), origin.url("/direct"))), "status 200");
        EXPECT_EQ(proxy.request_lines().size(), 1u);
        EXPECT_EQ(origin.requests().back().target, "/direct");
    }
    {
        // no_proxy still applies.
        const ts::ScopedEnv not_cgi("REQUEST_METHOD");
        const ts::ScopedEnv bypass("no_proxy", "localhost, .example, 127.0.0.1");
        ASSERT_EQ(describe(get(Client(quick()), origin.url("/bypassed"))), "status 200");
        EXPECT_EQ(proxy.request_lines().size(), 1u);
    }
}

TEST(ClientProxy, EnvironmentProxyIsUsed) {
    ts::ForwardProxy proxy;
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    const ts::ScopedEnv no_proxy("no_proxy", ""), no_proxy_upper("NO_PROXY", "");
    {
        ts::ScriptedServer origin(always({ts::send(ts::response(200, "plain via proxy"))}));
        const ts::ScopedEnv env("http_proxy", proxy_url);
        const RequestOutcome outcome = get(Client(), origin.url("/plain"));
        ASSERT_EQ(describe(outcome), "status 200");
        EXPECT_EQ(std::get<Response>(outcome).body, "plain via proxy");
        // Plain HTTP goes to the proxy in absolute form, passed on as it is.
        EXPECT_EQ(proxy.request_lines().back(), "GET " + origin.url("/plain") + " HTTP/1.1");
        EXPECT_EQ(origin.requests().at(0).target, origin.url("/plain"));
    }
    {
        ts::ScriptedServer origin(always({ts::send(ts::response(200, "tunnelled"))}), &ts::test_identity());
        const ts::ScopedEnv env("https_proxy", proxy_url);
        const RequestOutcome outcome = get(Client(trusting_test_ca()), origin.url("/tls"));
        ASSERT_EQ(describe(outcome), "status 200");
        EXPECT_EQ(std::get<Response>(outcome).body, "tunnelled");
        EXPECT_EQ(proxy.request_lines().back(), "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1");
        EXPECT_EQ(origin.requests().at(0).target, "/tls");
    }
    {
        // A tunnel the proxy cannot open fails while connecting: retried.
        const ts::ScopedEnv env("https_proxy", proxy_url);
        const std::size_t before = proxy.request_lines().size();
        const std::string url = "https://127.0.0.1:" + std::to_string(ts::unused_port()) + "/";
        const std::string text = describe(get(Client(trusting_test_ca(quick(400ms))), url));
        EXPECT_GE(retries_in(text), 1) << text;
        EXPECT_EQ(retries_in(text) + 1, static_cast<long>(proxy.request_lines().size() - before)) << text;
    }
}

}  // namespace
}  // namespace quorvex::http
