// The websockets package's server as a real peer, over ws and wss.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../common/tls_identity.hpp"
#include "websocket/connection.hpp"
#include "ws_test_server.hpp"

namespace quorvex::websocket {
namespace {

using namespace test;

// Handler that finishes at once with no error; used for both handler slots of every connection
// these tests open.
WsHandler succeed() {
    return make_handler([](HandlerCall call) { call.done(std::nullopt); });
}

// Returns a Panicked outcome with "timed out" when no result arrives within await_result's default
// 10 s, so callers can report it through text_of.
ConnectOutcome open(const std::string& url) {
    auto result = await_result<ConnectOutcome>(
        [&](auto done) { websocket_conn(url, std::chrono::hours(1), succeed(), succeed(), done); });
    if (!result) return Panicked{"timed out"};
    return std::move(*result);
}

// Turns the next stream item into a comparable string: a raw item with no message reads as "empty"
// (the echo test gets this for the server's ping), and a missing result after 10 s reads as
// "timeout".
std::string next(MessageStream& stream) {
    auto result = await_result<NextOutcome>([&](auto done) { stream.next(done); });
    if (!result) return "timeout";
    if (const auto* item = std::get_if<RawItem>(&*result)) {
        if (!item->message) return "empty";
        return (item->message->binary ? "binary:" : "text:") + item->message->payload;
    }
    return std::holds_alternative<StreamEnded>(*result) ? "ended" : "other";
}

// Turns an outcome into text for assertion messages: the error's string form, "connected", or
// "other".
std::string text_of(const ConnectOutcome& outcome) {
    if (const auto* e = std::get_if<Error>(&outcome)) return to_string(*e);
    return std::holds_alternative<Connected>(outcome) ? "connected" : "other";
}

/// SSL_CERT_FILE pointing at a file with `pem`, for the life of the object.
class TrustFile {
public:
    // The process id in the file name keeps test processes that run at the same time from writing
    // to the same file; setenv overwrites any value already set.
    explicit TrustFile(const std::string& pem) {
        path_ = std::filesystem::temp_directory_path() / ("quorvex-ca-" + std::to_string(::getpid()) + ".pem");
        std::ofstream(path_) << pem;
        ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
    }
    // Unsets the variable rather than restoring an earlier value, then deletes the file.
    ~TrustFile() {
        ::unsetenv("SSL_CERT_FILE");
        std::filesystem::remove(path_);
    }

private:
    std::filesystem::path path_;
};

// Sends three messages in turn and checks each echo; every try_send must return a falsy value,
// meaning the message was queued.
void echo_round_trip(const std::string& url) {
    ConnectOutcome outcome = open(url);
    ASSERT_TRUE(std::holds_alternative<Connected>(outcome)) << text_of(outcome);
    Connected c = std::get<Connected>(std::move(outcome));
    // The text carries non-ASCII bytes, so the echo also checks that text payloads keep their
    // bytes unchanged.
    ASSERT_FALSE(c.sender.try_send(WsMessage::text("hello \xE2\x82\xAC")));
    EXPECT_EQ(next(*c.stream), "text:hello \xE2\x82\xAC");
    // 1 MiB is over 0xFFFF bytes, so this message needs the 64-bit length form in both directions.
    const std::string big(1u << 20, 'q');
    ASSERT_FALSE(c.sender.try_send(WsMessage::binary(big)));
    EXPECT_EQ(next(*c.stream), "binary:" + big);
    // The server pings first, then echoes.
    ASSERT_FALSE(c.sender.try_send(WsMessage::text("ping-me")));
    EXPECT_EQ(next(*c.stream), "empty");
    EXPECT_EQ(next(*c.stream), "text:ping-me");
}

#ifdef QUORVEX_TEST_PYTHON
TEST(RealPeer, EchoOverPlainTcp) {
    PythonPeer peer(QUORVEX_TEST_PYTHON);
    ASSERT_TRUE(peer.ready()) << peer.log();
    echo_round_trip(peer.url());
}

// Checks TLS verification in both directions: the CA named by SSL_CERT_FILE must accept the test
// certificate for both a host name and an IP address, and must reject a certificate from another
// CA.
TEST(RealPeer, TlsWithTheTrustStoreFromSslCertFile) {
    const quorvex::test::TlsIdentity& identity = quorvex::test::test_identity();
    PythonPeer peer(QUORVEX_TEST_PYTHON, identity.cert_pem, identity.key_pem);
    ASSERT_TRUE(peer.ready()) << peer.log();
    {
        TrustFile trust(identity.ca_pem);
        echo_round_trip(peer.url("localhost"));
        echo_round_trip(peer.url("127.0.0.1"));
    }
    // A CA nobody trusts signed this one.
    const quorvex::test::TlsIdentity stranger = quorvex::test::make_identity();
    PythonPeer other(QUORVEX_TEST_PYTHON, stranger.cert_pem, stranger.key_pem);
    ASSERT_TRUE(other.ready()) << other.log();
    TrustFile trust(identity.ca_pem);
    const std::string refused = text_of(open(other.url("localhost")));
    // rfind with position 0 checks that the error text starts with this prefix.
    EXPECT_EQ(refused.rfind("Failed to connect: TLS error: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
}

// Three rounds, each cancelling an in-flight TLS read and then checking that a normal echo still
// arrives on the same stream.
TEST(RealPeer, CancelledTlsReadLeavesTheStreamUsable) {
    const quorvex::test::TlsIdentity& identity = quorvex::test::test_identity();
    PythonPeer peer(QUORVEX_TEST_PYTHON, identity.cert_pem, identity.key_pem);
    ASSERT_TRUE(peer.ready()) << peer.log();
    TrustFile trust(identity.ca_pem);
    ConnectOutcome outcome = open(peer.url("localhost"));
    ASSERT_TRUE(std::holds_alternative<Connected>(outcome)) << text_of(outcome);
    Connected c = std::get<Connected>(std::move(outcome));
    for (int round = 0; round < 3; ++round) {
        auto cancel = std::make_shared<runtime::Cancellation>();
        std::promise<bool> cancelled;
        c.stream->next([&](NextOutcome o) { cancelled.set_value(std::holds_alternative<Cancelled>(o)); }, cancel);
        // The pause lets next start waiting on the socket before the cancel, so the cancel hits a
        // read in progress rather than one not yet started.
        std::this_thread::sleep_for(30ms);
        cancel->cancel();
        EXPECT_TRUE(cancelled.get_future().get());
        const std::string text = "after cancel " + std::to_string(round);
        ASSERT_FALSE(c.sender.try_send(WsMessage::text(text)));
        EXPECT_EQ(next(*c.stream), "text:" + text);
    }
}
#endif

// The scripted server accepts TCP but never answers the TLS handshake, so the connect stays
// pending until the cancel.
TEST(TlsHandshake, CancelWhileThePeerSaysNothing) {
    ScriptedWsServer server([](Peer& peer, std::size_t) { peer.wait_closed(); });
    auto cancel = std::make_shared<runtime::Cancellation>();
    std::promise<bool> cancelled;
    websocket_conn("wss://127.0.0.1:" + std::to_string(server.port()) + "/", std::chrono::hours(1), succeed(), succeed(),
                   [&](ConnectOutcome o) { cancelled.set_value(std::holds_alternative<Cancelled>(o)); }, cancel);
    std::this_thread::sleep_for(100ms);
    cancel->cancel();
    EXPECT_TRUE(cancelled.get_future().get());
    // Returns once wait_closed sees the client end the connection, or after its 5 s limit.
    server.join_scripts();  // the peer saw the connection closed
}

}  // namespace
}  // namespace quorvex::websocket
