// WebSocket server for bench/ws.py. It runs in its own process so that the clients measured are the
// only Python in the picture, and it stays well ahead of them: one thread per connection, blocking
// calls, and pushed messages written straight to the socket in large batches of prebuilt frames.
//
// The request path picks what a connection does:
//   /push?n=N          N kline messages, as fast as the socket takes them
//   /pace?n=N&rate=R   N kline messages, R per second, each stamped just before it is written
//   /echo              every text message sent back as it came
//   /idle              nothing; the connection stays open until the client leaves
// After a push or a paced run the connection stays open (reading and discarding) until the client
// closes it, so that a reconnecting client does not reconnect.
//
// It prints "PORT <port>" once it listens on 127.0.0.1 and exits when its standard input closes.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A Bybit-style kline. The fields patched per message have fixed widths, so every frame has the same
// length (the raw ceiling client in bench/ws.py counts bytes). As in a live feed, the times, prices
// and volumes change from message to message; the topic, type, interval, open and window do not.
constexpr std::string_view kline_head = R"({"topic":"kline.1.BTCUSDT","type":"snapshot","ts":1700000000000,"send_ns":)";
constexpr std::string_view kline_mid =
    R"(,"data":[{"start":1700000000000,"end":1700000059999,"interval":"1","open":"37012.5",)"
    R"("close":"37020.1","high":"37025.0","low":"37001.2","volume":"123.456","turnover":"4567890.1234",)"
    R"("confirm":false,"timestamp":1700000012345,"seq":)";
constexpr std::string_view kline_tail = "}]}";
constexpr std::size_t send_ns_width = 19;  // nanoseconds since the epoch, until the year 2286
constexpr std::size_t seq_width = 10;
constexpr std::uint64_t seq_base = 1'000'000'000;
constexpr std::size_t frames_per_batch = 128;

std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(ts.tv_nsec);
}

void put_digits(char* out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i > 0; --i) {
    out[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The last `count` digits of the value that ends just before `end`, a '.' skipped.
void put_last_digits(char* end, std::uint64_t value, std::size_t count) {
  for (char* at = end - 1; count > 0; --at) {
    if (*at == '.') {
      continue;
    }
    *at = static_cast<char>('0' + value % 10);
    value /= 10;
    --count;
  }
}

// One unmasked text frame holding a kline, with the offsets of its patched fields.
struct KlineFrame {
  std::string bytes;
  std::size_t send_ns_at = 0;
  std::size_t seq_at = 0;
  std::size_t ts_at = 0;         // 13 digits of milliseconds
  std::size_t timestamp_at = 0;  // 13 digits of milliseconds
  // Where the values of the close, high, low, volume and turnover end (their closing quote).
  std::array<std::size_t, 5> price_ends{};

  // Puts message `sent`'s send time, sequence number, times, prices and volumes in place.
  void stamp(char* frame, std::uint64_t sent, std::uint64_t now) const {
    put_digits(frame + send_ns_at, now, send_ns_width);
    put_digits(frame + seq_at, seq_base + sent, seq_width);
    put_digits(frame + ts_at, now / 1'000'000, 13);
    put_digits(frame + timestamp_at, now / 1'000'000, 13);
    constexpr std::array<std::uint64_t, 5> steps{7, 11, 13, 17, 19};
    for (std::size_t i = 0; i < price_ends.size(); ++i) {
      put_last_digits(frame + price_ends[i], sent * steps[i], 3);
    }
  }

  std::size_t value_at(std::string_view name) const {
    const std::string key = "\"" + std::string(name) + "\":";
    return bytes.find(key) + key.size();
  }

  KlineFrame() {
    const std::size_t payload =
        kline_head.size() + send_ns_width + kline_mid.size() + seq_width + kline_tail.size();
    bytes.reserve(4 + payload);
    bytes.push_back(static_cast<char>(0x81));  // FIN, text
    bytes.push_back(static_cast<char>(126));   // 16-bit length follows
    bytes.push_back(static_cast<char>(payload >> 8));
    bytes.push_back(static_cast<char>(payload & 0xff));
    bytes += kline_head;
    send_ns_at = bytes.size();
    bytes.append(send_ns_width, '0');
    bytes += kline_mid;
    seq_at = bytes.size();
    bytes.append(seq_width, '0');
    bytes += kline_tail;
    ts_at = value_at("ts");
    timestamp_at = value_at("timestamp");
    std::size_t i = 0;
    for (const std::string_view name : {"close", "high", "low", "volume", "turnover"}) {
      price_ends[i++] = bytes.find('"', value_at(name) + 1);
    }
  }
};

std::uint64_t query_value(std::string_view target, std::string_view name, std::uint64_t fallback) {
  const std::string key = std::string(name) + "=";
  const auto at = target.find(key);
  if (at == std::string_view::npos) {
    return fallback;
  }
  return std::strtoull(std::string(target.substr(at + key.size())).c_str(), nullptr, 10);
}

// Batches of prebuilt frames, written raw below the WebSocket layer (server frames carry no mask).
void push(tcp::socket& socket, std::uint64_t count) {
  const KlineFrame frame;
  std::string batch;
  batch.reserve(frame.bytes.size() * frames_per_batch);
  for (std::uint64_t sent = 0; sent < count;) {
    batch.clear();
    const std::uint64_t stamp = now_ns();
    for (std::size_t i = 0; i < frames_per_batch && sent < count; ++i, ++sent) {
      const std::size_t at = batch.size();
      batch += frame.bytes;
      frame.stamp(batch.data() + at, sent, stamp);
    }
    asio::write(socket, asio::buffer(batch));
  }
}

void pace(tcp::socket& socket, std::uint64_t count, std::uint64_t rate) {
  KlineFrame frame;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / (rate == 0 ? 1 : rate));
  auto due = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < count; ++sent) {
    std::this_thread::sleep_until(due);
    due += period;
    frame.stamp(frame.bytes.data(), sent, now_ns());
    asio::write(socket, asio::buffer(frame.bytes));
  }
}

void serve(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(socket, buffer, request, ec);
  if (ec || !websocket::is_upgrade(request)) {
    return;
  }
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.auto_fragment(false);
  ws.accept(request, ec);
  if (ec) {
    return;
  }
  const std::string_view target(request.target().data(), request.target().size());
  try {
    if (target.starts_with("/push")) {
      push(ws.next_layer(), query_value(target, "n", 0));
    } else if (target.starts_with("/pace")) {
      pace(ws.next_layer(), query_value(target, "n", 0), query_value(target, "rate", 1000));
    } else if (target.starts_with("/echo")) {
      beast::flat_buffer message;
      for (;;) {
        ws.read(message);
        ws.text(ws.got_text());
        ws.write(message.data());
        message.consume(message.size());
      }
    }
    // Whatever was asked, stay until the client leaves; reads answer its pings and its close.
    beast::flat_buffer discard;
    for (;;) {
      ws.read(discard);
      discard.consume(discard.size());
    }
  } catch (const std::exception&) {
    // The client left: the thread ends with its connection.
  }
}

}  // namespace

int main() {
  try {
    asio::io_context context;
    tcp::acceptor acceptor(context);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(4096);
    std::printf("PORT %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    // The parent closes our standard input to stop us, even while connections are still open.
    std::thread([] {
      char scratch[64];
      while (read(STDIN_FILENO, scratch, sizeof scratch) > 0) {
      }
      std::_Exit(0);
    }).detach();
    for (;;) {
      tcp::socket socket(context);
      acceptor.accept(socket);
      std::thread(serve, std::move(socket)).detach();
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_ws_server: %s\n", error.what());
    return 1;
  }
}
