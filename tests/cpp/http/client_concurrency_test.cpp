// The client under many threads: requests from several threads on one Client, cancellations at
// every step, and Clients dropped while their pooled connections are still being watched. Run
// under ThreadSanitizer by scripts/test.sh, where any data race fails the test.

#include "http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "test_server.hpp"

namespace quorvex::http {
namespace {

using namespace std::chrono_literals;
namespace ts = test_servers;

Request get_request(const std::string& url) {
    auto parsed = parse_url(url);
    EXPECT_TRUE(parsed.ok()) << url;
    return Request{"GET", std::move(parsed).value(), {}, std::nullopt};
}

/// Counts the outcomes of requests started with `start_counted`.
struct Outcomes {
    std::atomic<int> ok{0};
    std::atomic<int> failed{0};
    std::atomic<int> total{0};
};

void start_counted(const Client& client, const std::string& url, const std::shared_ptr<Outcomes>& outcomes,
                   runtime::CancellationPtr cancel = nullptr) {
    client.request(
        get_request(url),
        [outcomes](RequestOutcome outcome) {
            const auto* response = std::get_if<Response>(&outcome);
            (response != nullptr && response->status == 200 ? outcomes->ok : outcomes->failed).fetch_add(1);
            outcomes->total.fetch_add(1);
        },
        std::move(cancel));
}

bool wait_for(const std::atomic<int>& counter, int value, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (counter.load() < value) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ClientConcurrency, ManyThreadsSendAndCancelOnOneClient) {
    // Answered requests and requests whose body never comes, from several threads on one Client.
    // The latter are cancelled before they start, or from other threads while the answered ones
    // run, once the server has them.
    ts::ScriptedServer answering([](const ts::ReceivedRequest&, std::size_t index) {
        return ts::Script{ts::sleep(std::chrono::milliseconds(index % 7)), ts::send(ts::response(200, "ok"))};
    });
    // Sends a head and then nothing of the body it announced.
    ts::ScriptedServer silent([](const ts::ReceivedRequest&, std::size_t) {
        return ts::Script{ts::send(ts::response_head(200, {{"Content-Length", "100"}})), ts::silent()};
    });
    const Client client;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    auto answered = std::make_shared<Outcomes>();
    auto cancelled = std::make_shared<Outcomes>();
    std::vector<std::vector<runtime::CancellationPtr>> pending(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                start_counted(client, answering.url("/answered"), answered);
                auto cancel = std::make_shared<runtime::Cancellation>();
                if (i % 4 == 0) cancel->cancel();
                start_counted(client, silent.url("/cancelled"), cancelled, cancel);
                pending[static_cast<std::size_t>(t)].push_back(std::move(cancel));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(silent.wait_requests(kThreads * kPerThread * 3 / 4, 20s)) << silent.requests().size();
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (const auto& cancel : pending[static_cast<std::size_t>(t)]) cancel->cancel();
            for (int i = 0; i < kPerThread / 4; ++i) start_counted(client, answering.url("/answered"), answered);
        });
    }
    for (auto& thread : threads) thread.join();
    constexpr int kAnswered = kThreads * (kPerThread + kPerThread / 4);
    ASSERT_TRUE(wait_for(answered->total, kAnswered, 30s)) << answered->total.load();
    EXPECT_EQ(answered->ok.load(), kAnswered);
    EXPECT_TRUE(silent.wait_closed_by_client(silent.connections(), 5s));
    EXPECT_LE(cancelled->total.load(), kThreads * kPerThread);
    EXPECT_EQ(cancelled->ok.load(), 0);
}

TEST(ClientConcurrency, ClientsDroppedWhileTheirPooledConnectionsClose) {
    // The server closes each connection shortly after answering: the socket handler of the idle
    // pooled connection then runs on a worker while the Client is dropped here.
    ts::ScriptedServer server([](const ts::ReceivedRequest&, std::size_t index) {
        return ts::Script{ts::send(ts::response(200, "ok")), ts::sleep(std::chrono::milliseconds(index % 4)), ts::close()};
    });
    for (int round = 0; round < 30; ++round) {
        auto outcomes = std::make_shared<Outcomes>();
        {
            const Client client;
            for (int i = 0; i < 4; ++i) start_counted(client, server.url(), outcomes);
            ASSERT_TRUE(wait_for(outcomes->total, 4, 10s));
            std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 6)));
        }
        EXPECT_EQ(outcomes->ok.load(), 4);
    }
}

}  // namespace
}  // namespace quorvex::http
