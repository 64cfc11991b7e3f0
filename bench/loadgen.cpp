// tavrik-bench: a load generator for any server that speaks the bridge protocol (JSON
// handshake, then [port:u16][payload] binary messages). It runs its own UDP echo server on a
// thread of its own (each datagram answered with a one-byte tag, then the datagram) unless
// pointed at one, drives WebSocket connections through the bridge to it, and measures the
// same traffic sent straight to the echo as the floor.
//
//   tavrik-bench latency    --url ws://127.0.0.1:8080/
//   tavrik-bench latency    --url wss://localhost:8443/ --ca-file ca.pem
//   tavrik-bench throughput --url ... --bridge-pid PID --conns 1,16,256 --sizes 64,1200
//   tavrik-bench scale      --url ... --bridge-pid PID --steps 1000,5000,10000
//   tavrik-bench shim       --url ... --shim 127.0.0.1:29000 --echo-port 19000
//   tavrik-bench latency    --url https://127.0.0.1:8443/ --ca-file cert.pem   (WebTransport)
//
// An https:// URL is a WebTransport listener: each connection is then a QUIC connection (the
// checks' own client, on ngtcp2 and GnuTLS) with one session, its messages HTTP datagrams.
// Every scenario prints a table and, with --json FILE, writes its figures as JSON.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/tls_client.hpp"
#include "process_stats.hpp"
#include "protocol/handshake.hpp"
#include "protocol/webtransport.hpp"
#include "shim/client.hpp"
#include "webtransport_client.hpp"

namespace {

using namespace tavrik_bench;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Ws = tavrik_wsbridge::shim::WsClient;
using tavrik_wsbridge::checks::WtClient;
using tavrik_wsbridge::checks::WtClientOptions;
namespace protocol = tavrik_wsbridge::protocol;
namespace client = tavrik_wsbridge::shim;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint8_t ECHO_TAG = 0xAA;

struct Options {
  std::string url = "ws://127.0.0.1:8080/";
  std::string ca_file;          // authorities for a wss:// URL; empty = the system's store
  std::string echo;             // host:port of an external echo; empty = our own
  std::uint16_t echo_port = 0;  // port for our own echo (0 = any)
  int echo_cpu = -1;            // core for our own echo's thread (-1 = inherited)
  int trips = 20000;
  int warmup = 2000;
  std::size_t size = 64;
  std::vector<int> conns{1, 16, 256};
  std::vector<std::size_t> sizes{64, 1200};
  int window = 32;
  double seconds = 2.0;
  int bridge_pid = 0;
  std::vector<int> steps{1000, 5000, 10000};
  int inflight = 256;  // handshakes under way at once during a ramp
  std::string shim;    // host:port of a shim's login port
  std::string json_path;
};

// ---------------------------------------------------------------------------------------------
// The UDP echo: a blocking recvfrom/sendto loop on a thread of its own, one datagram at a
// time, the plainest form of the work the bridge does per datagram.

class Echo {
 public:
  Echo(std::uint16_t port, int cpu) : cpu_(cpu) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(fmt::format("echo: bind 127.0.0.1:{} failed", port));
    }
    // Room for every connection's whole window at once.
    const int buffer = 32 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    timeval tick{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

  std::uint16_t port() const { return port_; }
  double cpu_seconds() const {
    return cpu_seconds_of(fmt::format("/proc/self/task/{}", tid_.load()));
  }

 private:
  void run() {
    if (cpu_ >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu_, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    tid_ = static_cast<int>(::syscall(SYS_gettid));
    std::vector<std::uint8_t> buffer(1 + 65536);
    buffer[0] = ECHO_TAG;
    while (!stop_) {
      sockaddr_storage source{};
      socklen_t length = sizeof source;
      const ssize_t n = ::recvfrom(fd_, buffer.data() + 1, buffer.size() - 1, 0,
                                   reinterpret_cast<sockaddr*>(&source), &length);
      if (n < 0) continue;
      ::sendto(fd_, buffer.data(), static_cast<std::size_t>(n) + 1, 0,
               reinterpret_cast<sockaddr*>(&source), length);
    }
  }

  int fd_ = -1;
  int cpu_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> tid_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Statistics and output

struct Percentiles {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // microseconds
};

Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return samples[index];
  };
  return {at(0.50), at(0.90), at(0.99), samples.back()};
}

json::object to_json(const Percentiles& p) {
  return {{"p50_us", p.p50}, {"p90_us", p.p90}, {"p99_us", p.p99}, {"max_us", p.max}};
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void write_json(const std::string& path, const json::value& value) {
  if (path.empty()) return;
  std::ofstream out(path);
  out << json::serialize(value) << "\n";
}

// ---------------------------------------------------------------------------------------------
// Endpoints and the bridge client

// Where the bridge is and how its connections are made: one TLS context for every connection
// to a wss:// bridge.
struct Target {
  client::BridgeUrl url;
  client::DialOptions dial;
  // An https:// URL: the bridge's WebTransport listener, its certificate checked against
  // `ca_file`.
  bool webtransport = false;
  std::string ca_file;
};

// https://ADDRESS:PORT/PATH, the address numeric: the load generator looks up no names for
// its QUIC connections.
Target webtransport_target_of(const Options& options) {
  constexpr std::string_view scheme = "https://";
  const std::string_view url = options.url;
  const auto rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) throw std::runtime_error("an https:// --url needs a port");
  Target target;
  target.webtransport = true;
  target.url.secure = true;
  target.url.host = std::string(authority.substr(0, colon));
  if (target.url.host.starts_with('['))
    target.url.host = target.url.host.substr(1, target.url.host.size() - 2);
  target.url.port = static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(colon + 1))));
  target.url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (options.ca_file.empty()) throw std::runtime_error("an https:// --url needs --ca-file");
  target.ca_file = options.ca_file;
  return target;
}

Target target_of(const Options& options) {
  if (options.url.starts_with("https://")) return webtransport_target_of(options);
  auto url = client::parse_bridge_url(options.url);
  if (!url) throw std::runtime_error(fmt::format("{:#}", url.error()));
  Target target;
  target.url = std::move(*url);
  if (!target.url.secure) {
    if (!options.ca_file.empty()) throw std::runtime_error("--ca-file needs a wss:// --url");
    return target;
  }
  std::optional<std::string> ca_file;
  if (!options.ca_file.empty()) ca_file = options.ca_file;
  auto context = tavrik_wsbridge::net::make_client_context(ca_file);
  if (!context) throw std::runtime_error(fmt::format("{:#}", context.error()));
  target.dial.tls = std::move(*context);
  return target;
}

udp::endpoint parse_udp(const std::string& text) {
  const auto colon = text.rfind(':');
  return udp::endpoint(asio::ip::make_address(text.substr(0, colon)),
                       static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
}

std::vector<std::uint8_t> make_frame(std::uint16_t port, std::size_t size) {
  std::vector<std::uint8_t> frame(2 + size);
  frame[0] = static_cast<std::uint8_t>(port >> 8);
  frame[1] = static_cast<std::uint8_t>(port & 0xFF);
  for (std::size_t i = 0; i < size; ++i) frame[2 + i] = static_cast<std::uint8_t>(i * 7);
  return frame;
}

// A connection through the bridge: a WebSocket, or a WebTransport session.
struct Connection {
  std::unique_ptr<Ws> ws;
  std::unique_ptr<WtClient> wt;

  // Ends it at once; a task waiting on it then ends too.
  void close() {
    if (ws) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).close(ignored);
    }
    if (wt) wt->close(protocol::H3_NO_ERROR, "");
  }
};

protocol::ClientHello hello_for(std::uint16_t login) {
  return {protocol::HANDSHAKE_VERSION, "127.0.0.1", login, static_cast<std::uint16_t>(login + 1)};
}

// A WebTransport session: QUIC handshake, CONNECT, the hello on its stream.
asio::awaitable<std::unique_ptr<WtClient>> open_session(const Target& target, std::uint16_t login) {
  WtClientOptions wt_options;
  wt_options.server = udp::endpoint(asio::ip::make_address(target.url.host), target.url.port);
  wt_options.ca_file = target.ca_file;
  wt_options.server_name = target.url.host;
  wt_options.path = target.url.target;
  auto opened = WtClient::open(co_await asio::this_coro::executor, std::move(wt_options));
  if (!opened) throw std::runtime_error(fmt::format("{:#}", opened.error()));
  auto wt = std::move(*opened);
  auto status = co_await wt->connect();
  if (!status) throw std::runtime_error(fmt::format("{:#}", status.error()));
  if (*status != 200) throw std::runtime_error(fmt::format("CONNECT answered {}", *status));
  auto text = hello_for(login).to_json();
  if (!text) throw std::runtime_error(fmt::format("{:#}", text.error()));
  auto reply_text = co_await wt->hello(*text);
  if (!reply_text) throw std::runtime_error(fmt::format("hello: {:#}", reply_text.error()));
  auto reply = protocol::ServerHello::from_json(*reply_text);
  if (!reply) throw std::runtime_error(fmt::format("hello: {:#}", reply.error()));
  if (!reply->ok) {
    throw std::runtime_error("handshake refused: " + reply->error.value_or("no reason given"));
  }
  co_return wt;
}

// Connects, upgrades and handshakes for 127.0.0.1:login (world = login + 1). Throws on any
// failure: a benchmark that loses a connection has nothing to report.
asio::awaitable<Connection> open_connection(const Target& target, tcp::endpoint endpoint,
                                            std::uint16_t login) {
  Connection connection;
  if (target.webtransport) {
    connection.wt = co_await open_session(target, login);
    co_return connection;
  }
  auto dialled = co_await client::dial(endpoint, target.url.host, target.url.target, target.dial);
  if (!dialled) throw std::runtime_error(fmt::format("{:#}", dialled.error()));
  connection.ws = std::make_unique<Ws>(std::move(*dialled));
  auto reply = co_await client::greet(*connection.ws, hello_for(login));
  if (!reply) throw std::runtime_error(fmt::format("hello: {:#}", reply.error()));
  if (!reply->ok) {
    throw std::runtime_error("handshake refused: " + reply->error.value_or("no reason given"));
  }
  co_return connection;
}

asio::awaitable<tcp::endpoint> resolve(const Target& target) {
  if (target.webtransport) co_return tcp::endpoint{};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(target.url.host, std::to_string(target.url.port),
                                                 asio::use_awaitable);
  co_return results.begin()->endpoint();
}

// One round trip through the bridge: a frame out, its echo back.
asio::awaitable<Clock::duration> ws_trip(Ws& ws, const std::vector<std::uint8_t>& frame,
                                         beast::flat_buffer& buffer) {
  buffer.clear();
  const auto start = Clock::now();
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(frame), nothrow); ec) {
    throw std::runtime_error("ws write: " + ec.message());
  }
  if (auto [ec, n] = co_await ws.async_read(buffer, nothrow); ec) {
    throw std::runtime_error("ws read: " + ec.message());
  }
  const auto elapsed = Clock::now() - start;
  if (buffer.size() != frame.size() + 1) throw std::runtime_error("ws echo of the wrong size");
  co_return elapsed;
}

// One round trip over plain UDP to `to`.
asio::awaitable<Clock::duration> udp_trip(udp::socket& socket, const udp::endpoint& to,
                                          const std::vector<std::uint8_t>& payload,
                                          std::vector<std::uint8_t>& buffer) {
  const auto start = Clock::now();
  if (auto [ec, n] = co_await socket.async_send_to(asio::buffer(payload), to, nothrow); ec) {
    throw std::runtime_error("udp send: " + ec.message());
  }
  udp::endpoint from;
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, nothrow);
  if (ec) throw std::runtime_error("udp receive: " + ec.message());
  const auto elapsed = Clock::now() - start;
  if (n != payload.size() + 1) throw std::runtime_error("udp echo of the wrong size");
  co_return elapsed;
}

// `count` frames written back to back, then all their echoes read: the time to the last.
asio::awaitable<std::vector<double>> ws_bursts(Ws& ws, std::uint16_t port, std::size_t size,
                                               int count, int trips) {
  const auto frame = make_frame(port, size);
  beast::flat_buffer buffer;
  std::vector<double> samples;
  for (int i = 0; i < trips; ++i) {
    const auto start = Clock::now();
    for (int k = 0; k < count; ++k) {
      if (auto [ec, n] = co_await ws.async_write(asio::buffer(frame), nothrow); ec) {
        throw std::runtime_error("ws write: " + ec.message());
      }
    }
    for (int k = 0; k < count; ++k) {
      buffer.clear();
      if (auto [ec, n] = co_await ws.async_read(buffer, nothrow); ec) {
        throw std::runtime_error("ws read: " + ec.message());
      }
    }
    samples.push_back(micros(Clock::now() - start));
  }
  co_return samples;
}

asio::awaitable<std::vector<double>> udp_bursts(const udp::endpoint& to, std::size_t size,
                                                int count, int trips) {
  udp::socket socket(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
  const auto frame = make_frame(0, size);
  const std::vector<std::uint8_t> body(frame.begin() + 2, frame.end());
  std::vector<std::uint8_t> buffer(65536);
  std::vector<double> samples;
  for (int i = 0; i < trips; ++i) {
    const auto start = Clock::now();
    for (int k = 0; k < count; ++k) {
      if (auto [ec, n] = co_await socket.async_send_to(asio::buffer(body), to, nothrow); ec) {
        throw std::runtime_error("udp send: " + ec.message());
      }
    }
    for (int k = 0; k < count; ++k) {
      udp::endpoint from;
      if (auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, nothrow);
          ec) {
        throw std::runtime_error("udp receive: " + ec.message());
      }
    }
    samples.push_back(micros(Clock::now() - start));
  }
  co_return samples;
}

asio::awaitable<std::vector<double>> ws_ping_pong(Ws& ws, std::uint16_t port, std::size_t size,
                                                  int warmup, int trips) {
  const auto frame = make_frame(port, size);
  beast::flat_buffer buffer;
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(trips));
  for (int i = 0; i < warmup; ++i) co_await ws_trip(ws, frame, buffer);
  for (int i = 0; i < trips; ++i) samples.push_back(micros(co_await ws_trip(ws, frame, buffer)));
  co_return samples;
}

// The same over a WebTransport session, each message one HTTP datagram. A datagram may be
// lost, as over UDP: a trip whose echo has not come within `LOST_AFTER` is not counted.
constexpr auto LOST_AFTER = std::chrono::seconds(1);

void send_datagram(WtClient& wt, const std::vector<std::uint8_t>& frame) {
  if (auto sent = wt.send_datagram(frame); !sent) {
    throw std::runtime_error(fmt::format("WebTransport send: {:#}", sent.error()));
  }
}

asio::awaitable<std::optional<Clock::duration>> wt_trip(WtClient& wt,
                                                        const std::vector<std::uint8_t>& frame) {
  const auto start = Clock::now();
  send_datagram(wt, frame);
  auto echo = co_await wt.next_message(LOST_AFTER);
  if (!echo) co_return std::nullopt;
  const auto elapsed = Clock::now() - start;
  if (echo->bytes.size() != frame.size() + 1) {
    throw std::runtime_error("WebTransport echo of the wrong size");
  }
  co_return elapsed;
}

asio::awaitable<std::vector<double>> wt_ping_pong(WtClient& wt, std::uint16_t port,
                                                  std::size_t size, int warmup, int trips) {
  const auto frame = make_frame(port, size);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(trips));
  for (int i = 0; i < warmup; ++i) co_await wt_trip(wt, frame);
  for (int i = 0; i < trips; ++i) {
    if (auto trip = co_await wt_trip(wt, frame)) samples.push_back(micros(*trip));
  }
  co_return samples;
}

asio::awaitable<std::vector<double>> wt_bursts(WtClient& wt, std::uint16_t port, std::size_t size,
                                               int count, int trips) {
  const auto frame = make_frame(port, size);
  std::vector<double> samples;
  for (int i = 0; i < trips; ++i) {
    const auto start = Clock::now();
    for (int k = 0; k < count; ++k) send_datagram(wt, frame);
    bool whole = true;
    for (int k = 0; k < count && whole; ++k)
      whole = (co_await wt.next_message(LOST_AFTER)).has_value();
    if (whole) samples.push_back(micros(Clock::now() - start));
  }
  co_return samples;
}

asio::awaitable<std::vector<double>> ping_pong(Connection& connection, std::uint16_t port,
                                               std::size_t size, int warmup, int trips) {
  if (connection.wt) co_return co_await wt_ping_pong(*connection.wt, port, size, warmup, trips);
  co_return co_await ws_ping_pong(*connection.ws, port, size, warmup, trips);
}

asio::awaitable<std::vector<double>> bursts(Connection& connection, std::uint16_t port,
                                            std::size_t size, int count, int trips) {
  if (connection.wt) co_return co_await wt_bursts(*connection.wt, port, size, count, trips);
  co_return co_await ws_bursts(*connection.ws, port, size, count, trips);
}

asio::awaitable<std::vector<double>> udp_ping_pong(const udp::endpoint& to, std::size_t size,
                                                   int warmup, int trips) {
  udp::socket socket(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
  const auto payload = make_frame(0, size);
  const std::vector<std::uint8_t> body(payload.begin() + 2, payload.end());
  std::vector<std::uint8_t> buffer(65536);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(trips));
  for (int i = 0; i < warmup; ++i) co_await udp_trip(socket, to, body, buffer);
  for (int i = 0; i < trips; ++i) {
    samples.push_back(micros(co_await udp_trip(socket, to, body, buffer)));
  }
  co_return samples;
}

// Runs a coroutine to completion on a fresh single-threaded context, rethrowing its failure.
template <class F>
auto run(F make) {
  asio::io_context context(1);
  using T = typename decltype(make())::value_type;
  std::optional<T> value;
  std::exception_ptr failure;
  asio::co_spawn(context, make(), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value = std::move(v);
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

// ---------------------------------------------------------------------------------------------
// Scenarios

struct EchoSource {
  std::unique_ptr<Echo> own;
  udp::endpoint endpoint;
};

EchoSource echo_for(const Options& options) {
  EchoSource source;
  if (!options.echo.empty()) {
    source.endpoint = parse_udp(options.echo);
  } else {
    source.own = std::make_unique<Echo>(options.echo_port, options.echo_cpu);
    source.endpoint = udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), source.own->port());
  }
  return source;
}

void print_latency_row(const std::string& name, const Percentiles& p) {
  fmt::print("  {:<26} {:>9.1f} {:>9.1f} {:>9.1f} {:>10.1f}\n", name, p.p50, p.p90, p.p99, p.max);
}

int latency(const Options& options) {
  const auto echo = echo_for(options);
  const auto target = target_of(options);
  const std::uint16_t port = echo.endpoint.port();
  // Raw and bridge trips alternate in blocks so drift on a shared machine hits both alike.
  const int blocks = 10;
  std::vector<double> raw, bridged, raw_pairs, bridged_pairs;
  const int pair_trips = std::max(1, options.trips / 40);
  run([&]() -> asio::awaitable<int> {
    auto connection = co_await open_connection(target, co_await resolve(target), port);
    co_await ping_pong(connection, port, options.size, options.warmup, 0);
    co_await udp_ping_pong(echo.endpoint, options.size, options.warmup, 0);
    for (int b = 0; b < blocks; ++b) {
      auto r = co_await udp_ping_pong(echo.endpoint, options.size, 0, options.trips / blocks);
      raw.insert(raw.end(), r.begin(), r.end());
      auto w = co_await ping_pong(connection, port, options.size, 0, options.trips / blocks);
      bridged.insert(bridged.end(), w.begin(), w.end());
    }
    // Two datagrams each way at once: the second answer leaves the bridge while the first is
    // still unacknowledged, which is where Nagle's algorithm would hold it back.
    raw_pairs = co_await udp_bursts(echo.endpoint, options.size, 2, pair_trips);
    bridged_pairs = co_await bursts(connection, port, options.size, 2, pair_trips);
    connection.close();
    co_return 0;
  });
  const auto floor = percentiles(raw);
  const auto chain = percentiles(bridged);
  const auto floor_pairs = percentiles(raw_pairs);
  const auto chain_pairs = percentiles(bridged_pairs);
  fmt::print("latency: {} trips of {} bytes each way, one connection (µs)\n", bridged.size(),
             options.size);
  fmt::print("  {:<26} {:>9} {:>9} {:>9} {:>10}\n", "chain", "p50", "p90", "p99", "max");
  print_latency_row("udp echo (floor)", floor);
  print_latency_row("bridge → echo", chain);
  fmt::print("  {:<26} {:>9.2f} {:>9.2f} {:>9.2f} {:>10.2f}\n", "ratio bridge / floor",
             chain.p50 / floor.p50, chain.p90 / floor.p90, chain.p99 / floor.p99,
             chain.max / floor.max);
  fmt::print("  pairs ({} trips: two datagrams out at once, time to the second echo)\n",
             bridged_pairs.size());
  print_latency_row("udp echo (floor), pairs", floor_pairs);
  print_latency_row("bridge → echo, pairs", chain_pairs);
  write_json(options.json_path, json::object{{"scenario", "latency"},
                                             {"pair_trips", bridged_pairs.size()},
                                             {"udp_echo_pairs", to_json(floor_pairs)},
                                             {"bridge_pairs", to_json(chain_pairs)},
                                             {"payload_bytes", options.size},
                                             {"trips", bridged.size()},
                                             {"udp_echo", to_json(floor)},
                                             {"bridge", to_json(chain)},
                                             {"ratio_p50", chain.p50 / floor.p50},
                                             {"ratio_p99", chain.p99 / floor.p99}});
  return 0;
}

// Pipelined load: every connection keeps `window` datagrams in flight, sending one more for
// each echo that returns.
struct Load {
  std::uint64_t echoes = 0;
  // Datagrams sent over WebTransport (some may be lost; over WebSocket none is).
  std::uint64_t sent = 0;
  bool stop = false;
  int running = 0;
};

// The same over a WebTransport session. A datagram lost (a socket buffer full on either side
// under this load) would shrink the window for good: when nothing has come back for a while,
// the window is sent again.
asio::awaitable<void> pump_wt(WtClient& wt, std::vector<std::uint8_t> frame, int window,
                              Load& load) {
  ++load.running;
  const auto send_window = [&] {
    for (int i = 0; i < window; ++i) {
      if (!wt.send_datagram(frame)) return false;
      ++load.sent;
    }
    return true;
  };
  if (send_window()) {
    while (!load.stop) {
      auto echo = co_await wt.next_message(std::chrono::milliseconds(100));
      if (load.stop) break;
      if (!echo) {
        if (!send_window()) break;
        continue;
      }
      ++load.echoes;
      if (!wt.send_datagram(frame)) break;
      ++load.sent;
    }
  }
  --load.running;
}

asio::awaitable<void> pump_ws(Ws& ws, std::vector<std::uint8_t> frame, int window, Load& load) {
  ++load.running;
  beast::flat_buffer buffer;
  try {
    for (int i = 0; i < window; ++i) {
      if (auto [ec, n] = co_await ws.async_write(asio::buffer(frame), nothrow); ec) break;
    }
    while (!load.stop) {
      buffer.clear();
      if (auto [ec, n] = co_await ws.async_read(buffer, nothrow); ec) break;
      ++load.echoes;
      if (load.stop) break;
      if (auto [ec, n] = co_await ws.async_write(asio::buffer(frame), nothrow); ec) break;
    }
  } catch (...) {
  }
  --load.running;
}

asio::awaitable<void> pump_udp(udp::socket& socket, udp::endpoint to,
                               std::vector<std::uint8_t> payload, int window, Load& load) {
  ++load.running;
  std::vector<std::uint8_t> buffer(65536);
  for (int i = 0; i < window; ++i) {
    if (auto [ec, n] = co_await socket.async_send_to(asio::buffer(payload), to, nothrow); ec) break;
  }
  while (!load.stop) {
    udp::endpoint from;
    if (auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, nothrow);
        ec) {
      break;
    }
    ++load.echoes;
    if (load.stop) break;
    if (auto [ec, n] = co_await socket.async_send_to(asio::buffer(payload), to, nothrow); ec) break;
  }
  --load.running;
}

struct Rate {
  double per_second = 0;
  double cpu_seconds = 0;
  double seconds = 0;
  std::uint64_t echoes = 0;
  std::uint64_t sent = 0;
  // Of the datagrams sent while measuring, the share whose echo did not come (WebTransport).
  double lost() const { return sent > echoes ? double(sent - echoes) / double(sent) : 0; }
  double cpu_per_million() const { return echoes ? cpu_seconds * 1e6 / double(echoes) : 0; }
  double per_cpu_second() const { return cpu_seconds > 0 ? double(echoes) / cpu_seconds : 0; }
};

asio::awaitable<void> sleep_for(std::chrono::duration<double> d) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<Clock::duration>(d));
  co_await timer.async_wait(nothrow);
}

// Warms up for a quarter of the time, then counts echoes and `cpu()` over `seconds`.
asio::awaitable<Rate> measure(Load& load, double seconds, const std::function<double()>& cpu) {
  co_await sleep_for(std::chrono::duration<double>(seconds / 4));
  const auto echoes0 = load.echoes;
  const auto sent0 = load.sent;
  const double cpu0 = cpu();
  const auto t0 = Clock::now();
  co_await sleep_for(std::chrono::duration<double>(seconds));
  const auto echoes1 = load.echoes;
  const double cpu1 = cpu();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  Rate rate;
  rate.echoes = echoes1 - echoes0;
  rate.sent = load.sent - sent0;
  rate.seconds = elapsed;
  rate.per_second = double(rate.echoes) / elapsed;
  rate.cpu_seconds = cpu1 - cpu0;
  co_return rate;
}

int throughput(const Options& options) {
  if (options.bridge_pid <= 0) throw std::runtime_error("throughput needs --bridge-pid");
  raise_fd_limit();
  const auto echo = echo_for(options);
  if (!echo.own) throw std::runtime_error("throughput needs its own echo (for its CPU time)");
  const auto target = target_of(options);
  const std::uint16_t port = echo.endpoint.port();
  json::array rows;
  fmt::print(
      "throughput: window {} per connection, {:.1f} s measured; one echo = a datagram "
      "each way\n",
      options.window, options.seconds);
  fmt::print("  {:>5} {:>6} {:>12} {:>12} {:>12} {:>12} {:>9} {:>9} {:>7}\n", "conns", "bytes",
             "bridge/s", "udp echo/s", "bridge cpu", "echo cpu", "rate", "per-cpu", "lost");
  fmt::print("  {:>5} {:>6} {:>12} {:>12} {:>12} {:>12} {:>9} {:>9} {:>7}\n", "", "", "", "",
             "s/M dgrams", "s/M dgrams", "ratio", "ratio", "%");
  for (const int conns : options.conns) {
    for (const std::size_t size : options.sizes) {
      const auto bridged = run([&]() -> asio::awaitable<Rate> {
        const auto endpoint = co_await resolve(target);
        std::vector<Connection> connections;
        for (int i = 0; i < conns; ++i) {
          connections.push_back(co_await open_connection(target, endpoint, port));
        }
        Load load;
        const auto executor = co_await asio::this_coro::executor;
        for (auto& connection : connections) {
          if (connection.wt) {
            asio::co_spawn(executor,
                           pump_wt(*connection.wt, make_frame(port, size), options.window, load),
                           asio::detached);
          } else {
            asio::co_spawn(executor,
                           pump_ws(*connection.ws, make_frame(port, size), options.window, load),
                           asio::detached);
          }
        }
        const auto rate = co_await measure(load, options.seconds,
                                           [&] { return process_cpu_seconds(options.bridge_pid); });
        load.stop = true;
        for (auto& connection : connections) connection.close();
        while (load.running > 0) co_await sleep_for(std::chrono::milliseconds(10));
        co_return rate;
      });
      const auto raw = run([&]() -> asio::awaitable<Rate> {
        const auto executor = co_await asio::this_coro::executor;
        std::vector<std::unique_ptr<udp::socket>> sockets;
        Load load;
        const auto frame = make_frame(port, size);
        const std::vector<std::uint8_t> body(frame.begin() + 2, frame.end());
        for (int i = 0; i < conns; ++i) {
          sockets.push_back(std::make_unique<udp::socket>(executor, udp::endpoint(udp::v4(), 0)));
          asio::co_spawn(executor,
                         pump_udp(*sockets.back(), echo.endpoint, body, options.window, load),
                         asio::detached);
        }
        const auto rate =
            co_await measure(load, options.seconds, [&] { return echo.own->cpu_seconds(); });
        load.stop = true;
        for (auto& socket : sockets) {
          boost::system::error_code ignored;
          socket->close(ignored);
        }
        while (load.running > 0) co_await sleep_for(std::chrono::milliseconds(10));
        co_return rate;
      });
      const double rate_ratio = bridged.per_second / raw.per_second;
      const double cpu_ratio =
          raw.per_cpu_second() > 0 ? bridged.per_cpu_second() / raw.per_cpu_second() : 0;
      fmt::print(
          "  {:>5} {:>6} {:>12.0f} {:>12.0f} {:>12.2f} {:>12.2f} {:>9.2f} {:>9.2f} {:>7.2f}\n",
          conns, size, bridged.per_second, raw.per_second, bridged.cpu_per_million(),
          raw.cpu_per_million(), rate_ratio, cpu_ratio, 100 * bridged.lost());
      rows.push_back(json::object{{"connections", conns},
                                  {"payload_bytes", size},
                                  {"window", options.window},
                                  {"bridge_datagrams_per_s", bridged.per_second},
                                  {"bridge_cpu_s_per_million", bridged.cpu_per_million()},
                                  {"bridge_datagrams_per_cpu_s", bridged.per_cpu_second()},
                                  {"udp_echo_datagrams_per_s", raw.per_second},
                                  {"udp_echo_cpu_s_per_million", raw.cpu_per_million()},
                                  {"udp_echo_datagrams_per_cpu_s", raw.per_cpu_second()},
                                  {"ratio_rate", rate_ratio},
                                  {"ratio_per_cpu_second", cpu_ratio},
                                  {"bridge_lost_fraction", bridged.lost()}});
      std::fflush(stdout);
    }
  }
  write_json(options.json_path, json::object{{"scenario", "throughput"}, {"rows", rows}});
  return 0;
}

int scale(const Options& options) {
  if (options.bridge_pid <= 0) throw std::runtime_error("scale needs --bridge-pid");
  raise_fd_limit();
  const auto echo = echo_for(options);
  const auto target = target_of(options);
  const std::uint16_t port = echo.endpoint.port();
  const long baseline = rss_kib(options.bridge_pid);
  json::array rows;
  fmt::print("scale: bridge idle RSS {} KiB\n", baseline);
  fmt::print("  {:>7} {:>12} {:>12} {:>12} {:>10} {:>14} {:>9} {:>9}\n", "conns", "handshakes/s",
             "bridge cpu", "load cpu", "RSS KiB", "KiB/connection", "p50 µs", "p99 µs");
  fmt::print("  {:>7} {:>12} {:>12} {:>12}\n", "", "", "µs/handshake", "µs/handshake");
  run([&]() -> asio::awaitable<int> {
    const auto endpoint = co_await resolve(target);
    std::vector<Connection> connections;
    for (const int step : options.steps) {
      const int wanted = step - static_cast<int>(connections.size());
      if (wanted <= 0) continue;
      // A bounded number of handshakes in flight, as a crowd of clients would arrive.
      int next = 0;
      int busy = 0;
      std::exception_ptr failure;
      const auto executor = co_await asio::this_coro::executor;
      const double cpu0 = process_cpu_seconds(options.bridge_pid);
      const double own0 = cpu_seconds_of("/proc/self");
      const auto start = Clock::now();
      for (int w = 0; w < options.inflight; ++w) {
        ++busy;
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
              while (next < wanted && !failure) {
                ++next;
                try {
                  connections.push_back(co_await open_connection(target, endpoint, port));
                } catch (...) {
                  failure = std::current_exception();
                }
              }
              --busy;
            },
            asio::detached);
      }
      while (busy > 0) co_await sleep_for(std::chrono::milliseconds(1));
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const double cpu_per_handshake =
          (process_cpu_seconds(options.bridge_pid) - cpu0) * 1e6 / double(wanted);
      const double own_per_handshake = (cpu_seconds_of("/proc/self") - own0) * 1e6 / double(wanted);
      if (failure) std::rethrow_exception(failure);
      co_await sleep_for(std::chrono::milliseconds(500));
      const long rss = rss_kib(options.bridge_pid);
      const double per_connection = double(rss - baseline) / double(connections.size());
      const auto samples = co_await ping_pong(connections.front(), port, options.size,
                                              options.warmup, options.trips);
      const auto p = percentiles(samples);
      const double rate = double(wanted) / elapsed;
      fmt::print("  {:>7} {:>12.0f} {:>12.0f} {:>12.0f} {:>10} {:>14.1f} {:>9.1f} {:>9.1f}\n",
                 connections.size(), rate, cpu_per_handshake, own_per_handshake, rss,
                 per_connection, p.p50, p.p99);
      std::fflush(stdout);
      rows.push_back(json::object{{"connections", connections.size()},
                                  {"handshakes_per_s", rate},
                                  {"bridge_cpu_us_per_handshake", cpu_per_handshake},
                                  {"load_cpu_us_per_handshake", own_per_handshake},
                                  {"bridge_rss_kib", rss},
                                  {"rss_kib_per_connection", per_connection},
                                  {"round_trip", to_json(p)}});
    }
    for (auto& connection : connections) connection.close();
    co_return 0;
  });
  write_json(options.json_path,
             json::object{{"scenario", "scale"}, {"idle_rss_kib", baseline}, {"rows", rows}});
  return 0;
}

int shim(const Options& options) {
  if (options.shim.empty()) throw std::runtime_error("shim needs --shim HOST:PORT");
  const auto echo = echo_for(options);
  const auto target = target_of(options);
  const auto shim_endpoint = parse_udp(options.shim);
  const std::uint16_t port = echo.endpoint.port();
  const int blocks = 10;
  std::vector<double> through_shim, bridge_only, raw;
  run([&]() -> asio::awaitable<int> {
    auto connection = co_await open_connection(target, co_await resolve(target), port);
    co_await ping_pong(connection, port, options.size, options.warmup, 0);
    co_await udp_ping_pong(shim_endpoint, options.size, options.warmup, 0);
    for (int b = 0; b < blocks; ++b) {
      auto s = co_await udp_ping_pong(shim_endpoint, options.size, 0, options.trips / blocks);
      through_shim.insert(through_shim.end(), s.begin(), s.end());
      auto w = co_await ping_pong(connection, port, options.size, 0, options.trips / blocks);
      bridge_only.insert(bridge_only.end(), w.begin(), w.end());
      auto r = co_await udp_ping_pong(echo.endpoint, options.size, 0, options.trips / blocks);
      raw.insert(raw.end(), r.begin(), r.end());
    }
    connection.close();
    co_return 0;
  });
  const auto floor = percentiles(raw);
  const auto chain = percentiles(bridge_only);
  const auto shimmed = percentiles(through_shim);
  fmt::print("shim: {} trips of {} bytes (µs)\n", through_shim.size(), options.size);
  fmt::print("  {:<30} {:>9} {:>9} {:>9} {:>10}\n", "chain", "p50", "p90", "p99", "max");
  print_latency_row("udp echo (floor)", floor);
  print_latency_row("bridge → echo", chain);
  print_latency_row("udp → shim → bridge → echo", shimmed);
  fmt::print("  {:<26} {:>9.2f} {:>9.2f} {:>9.2f} {:>10.2f}\n", "ratio shim / bridge",
             shimmed.p50 / chain.p50, shimmed.p90 / chain.p90, shimmed.p99 / chain.p99,
             shimmed.max / chain.max);
  write_json(options.json_path, json::object{{"scenario", "shim"},
                                             {"payload_bytes", options.size},
                                             {"trips", through_shim.size()},
                                             {"udp_echo", to_json(floor)},
                                             {"bridge", to_json(chain)},
                                             {"shim_bridge", to_json(shimmed)},
                                             {"ratio_p50", shimmed.p50 / chain.p50},
                                             {"ratio_p99", shimmed.p99 / chain.p99}});
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options options;
  CLI::App app("Load generator for the WebSocket/UDP bridge protocol", "tavrik-bench");
  app.require_subcommand(1);
  const auto common = [&](CLI::App* sub) {
    sub->add_option("--url", options.url,
                    "Bridge URL: ws://, wss://, or https:// for its WebTransport listener")
        ->capture_default_str();
    sub->add_option(
        "--ca-file", options.ca_file,
        "PEM file of the authorities a wss:// or https:// bridge's certificate must chain "
        "to; default for wss://: the system's CA store");
    sub->add_option("--echo", options.echo, "An external UDP echo (host:port); default: own");
    sub->add_option("--echo-port", options.echo_port, "Port for the own echo (0: any)");
    sub->add_option("--echo-cpu", options.echo_cpu, "Core for the own echo's thread");
    sub->add_option("--json", options.json_path, "Write the figures here");
    sub->add_option("--size", options.size, "Payload bytes for round trips")->capture_default_str();
    sub->add_option("--trips", options.trips, "Measured round trips")->capture_default_str();
    sub->add_option("--warmup", options.warmup, "Warm-up round trips")->capture_default_str();
  };
  auto* latency_cmd = app.add_subcommand("latency", "Ping-pong through the bridge vs raw UDP");
  common(latency_cmd);
  auto* throughput_cmd = app.add_subcommand("throughput", "Pipelined load through the bridge");
  common(throughput_cmd);
  throughput_cmd->add_option("--bridge-pid", options.bridge_pid, "The bridge's pid")->required();
  throughput_cmd->add_option("--conns", options.conns, "Connection counts")->delimiter(',');
  throughput_cmd->add_option("--sizes", options.sizes, "Payload sizes")->delimiter(',');
  throughput_cmd->add_option("--window", options.window, "Datagrams in flight per connection")
      ->capture_default_str();
  throughput_cmd->add_option("--seconds", options.seconds, "Measured seconds per row")
      ->capture_default_str();
  auto* scale_cmd = app.add_subcommand("scale", "Many handshaken connections");
  common(scale_cmd);
  scale_cmd->add_option("--bridge-pid", options.bridge_pid, "The bridge's pid")->required();
  scale_cmd->add_option("--steps", options.steps, "Connection counts to ramp to")->delimiter(',');
  scale_cmd->add_option("--inflight", options.inflight, "Handshakes under way at once")
      ->capture_default_str();
  auto* shim_cmd = app.add_subcommand("shim", "Ping-pong through a shim and a bridge");
  common(shim_cmd);
  shim_cmd->add_option("--shim", options.shim, "The shim's login port (host:port)")->required();
  CLI11_PARSE(app, argc, argv);

  try {
    if (latency_cmd->parsed()) return latency(options);
    if (throughput_cmd->parsed()) return throughput(options);
    if (scale_cmd->parsed()) return scale(options);
    if (shim_cmd->parsed()) return shim(options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "tavrik-bench: {}\n", e.what());
    return 1;
  }
  return 2;
}
