// tavrik-stress: drives a running bridge process the way the internet would, and watches
// what it costs the bridge (open descriptors and resident memory from /proc/<pid>).
//
//   churn    many short connections: connect, handshake, one round trip, close
//   hostile  one good client doing steady round trips while hundreds of others misbehave
//
// The tool starts its own tagged UDP echo servers on 127.0.0.1 to play the game server.
#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process_stats.hpp"
#include "protocol/frame.hpp"
#include "protocol/handshake.hpp"
#include "shim/client.hpp"

namespace {

using namespace tavrik_wsbridge;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Ws = shim::WsClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// With this token a co_await yields a tuple that starts with the error code, so a failed network
// step is a value to branch on, not an exception that would end the coroutine.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// The echo socket puts this byte in front of its answer, so round_trip can tell a reply that went
// through the login port from one that went through the world port.
constexpr std::uint8_t LOGIN_TAG = 0x4c;
constexpr std::uint8_t WORLD_TAG = 0x57;

// ---------------------------------------------------------------------------------------
// The bridge process as /proc shows it.

struct ProcessUsage {
  long fds = 0;
  long rss_kib = 0;
};

// The two figures are read one after the other, so on a busy bridge they need not describe the
// same instant.
ProcessUsage usage_of(int pid) {
  return {tavrik_bench::open_fds(pid), tavrik_bench::rss_kib(pid)};
}

// Waits until the bridge's descriptor count is back to `fds`, for at most `limit`.
ProcessUsage settle(int pid, long fds, std::chrono::milliseconds limit) {
  // Blocks the calling thread and samples every 50 ms. The last sample is returned whether or not
  // the count came down, so callers must compare fds themselves; a count already at or below the
  // target returns without sleeping.
  const auto deadline = Clock::now() + limit;
  ProcessUsage now = usage_of(pid);
  while (now.fds > fds && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    now = usage_of(pid);
  }
  return now;
}

// ---------------------------------------------------------------------------------------
// The game server stand-in: answers each datagram with its tag and the datagram.

asio::awaitable<void> echo_forever(udp::socket socket, std::uint8_t tag) {
  // One byte at the front is for the tag; behind it there is room for a datagram of
  // MAX_PACKET_BYTES and one byte more.
  std::vector<std::uint8_t> buffer(protocol::MAX_PACKET_BYTES + 2);
  for (;;) {
    udp::endpoint from;
    // Received at offset 1 so that the tag can go in front without moving the data: n bytes come
    // in, n + 1 go out from offset 0.
    auto [ec, n] = co_await socket.async_receive_from(
        asio::buffer(buffer.data() + 1, buffer.size() - 1), from, nothrow);
    // An aborted receive means the socket was cancelled or closed, which ends the server. Other
    // receive errors are skipped, so one bad receive does not leave later clients without echoes.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    buffer[0] = tag;
    co_await socket.async_send_to(asio::buffer(buffer.data(), n + 1), from, nothrow);
  }
}

// Binds to port 0, so the kernel picks a free port, and reads it back for the hello. The coroutine
// takes over the socket, but nothing is answered until somebody runs `context`; datagrams that
// come earlier wait in the socket's buffer. A failed bind or option throws.
std::uint16_t start_echo(asio::io_context& context, std::uint8_t tag) {
  udp::socket socket(context, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  // Asks for 4 MiB (4 << 20 = 4194304 bytes) so that bursts wait in the kernel rather than being
  // dropped; the system's own limit may grant less.
  socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  const auto port = socket.local_endpoint().port();
  asio::co_spawn(context, echo_forever(std::move(socket), tag), asio::detached);
  return port;
}

// ---------------------------------------------------------------------------------------
// A well-behaved client's steps; each returns an empty string on success, else what failed.

struct Bridge {
  tcp::endpoint endpoint;
  // The --bridge text as it was given, sent as the Host header of the WebSocket upgrade.
  std::string host_header;
};

// The ports of the two echo sockets, which a client names in its hello. Frames for `login` come
// back with LOGIN_TAG, so the two must not be swapped.
struct Ace {
  std::uint16_t login = 0;
  std::uint16_t world = 0;
};

// Needs a fresh stream, since it does the TCP connect as well as the upgrade. The prefix of the
// returned text tells which of the two failed; after a failure the stream is of no use for hello.
asio::awaitable<std::string> open_ws(Ws& ws, const Bridge& bridge) {
  if (auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(bridge.endpoint, nothrow);
      ec) {
    co_return "connect: " + ec.message();
  }
  // Turns off Nagle's algorithm, so a small frame leaves at once and the measured round trips do
  // not include a wait for earlier data to be acknowledged.
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
  if (auto [ec] = co_await ws.async_handshake(bridge.host_header, "/", nothrow); ec) {
    co_return "ws upgrade: " + ec.message();
  }
  co_return "";
}

// `text` is taken by value so that it lives in the coroutine's frame: the write refers to its
// bytes until it completes.
asio::awaitable<std::string> send_text(Ws& ws, std::string text) {
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(text), nothrow); ec) {
    co_return "write: " + ec.message();
  }
  co_return "";
}

// Must succeed before frames are sent. It keeps two failures apart: no usable reply, reported with
// greet's error, and a reply that says no.
asio::awaitable<std::string> hello(Ws& ws, const Ace& ace) {
  const protocol::ClientHello request{protocol::HANDSHAKE_VERSION, "127.0.0.1", ace.login,
                                      ace.world};
  auto reply = co_await shim::greet(ws, request);
  if (!reply) co_return fmt::format("hello: {:#}", reply.error());
  if (!reply->ok) co_return "handshake refused";
  co_return "";
}

// Sends one frame and takes the next message as its answer, so a connection may have just one trip
// under way. The payload is 64 bytes, and the echo must be 65: the tag, then the same 64. A late
// echo of an earlier trip counts as a mismatch, because its sequence number differs.
asio::awaitable<std::string> round_trip(Ws& ws, const Ace& ace, std::uint32_t sequence) {
  std::array<std::uint8_t, 64> payload{};
  // Native byte order will do, because the bytes are compared in this same process and the bridge
  // has no need to read them.
  std::memcpy(payload.data(), &sequence, sizeof sequence);
  const auto frame = protocol::encode_frame(ace.login, payload);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(*frame), nothrow); ec) {
    co_return "write frame: " + ec.message();
  }
  beast::flat_buffer buffer;
  if (auto [ec, n] = co_await ws.async_read(buffer, nothrow); ec) {
    co_return "read frame: " + ec.message();
  }
  const auto data = buffer.data();
  const auto decoded =
      protocol::decode_frame(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
  // The order of the tests matters: the result is checked before it is dereferenced, and the size
  // before payload[0] and the comparison, which would otherwise read past a short payload.
  if (!decoded || decoded->port != ace.login || decoded->payload.size() != payload.size() + 1 ||
      decoded->payload[0] != LOGIN_TAG ||
      !std::equal(payload.begin(), payload.end(), decoded->payload.begin() + 1)) {
    co_return "echo mismatch";
  }
  co_return "";
}

// Ends the connection the polite way: a close frame, then read until the bridge closes.
asio::awaitable<void> close_ws(Ws& ws) {
  // The result is dropped: by now the round trip has already succeeded, and a close that goes
  // wrong does not make the cycle a failure.
  co_await ws.async_close(websocket::close_code::normal, nothrow);
}

// ---------------------------------------------------------------------------------------
// churn

struct ChurnOutcome {
  // The next cycle number to hand out, shared by the workers so that none is run twice.
  std::atomic<int> next{0};
  // Finished cycles, failed ones included; run_churn drives the event loop until this reaches the
  // number asked for.
  int done = 0;
  // Holds at most ten texts, so it says whether something failed, not how often.
  std::vector<std::string> failures;
};

// `outcome` belongs to the caller and must outlive the worker's last use of it. That holds because
// nothing suspends between counting a cycle and asking for the next number: the worker that
// finishes the last cycle also leaves the loop before run_one returns to the caller.
asio::awaitable<void> churn_worker(Bridge bridge, Ace ace, int cycles, ChurnOutcome& outcome) {
  const auto executor = co_await asio::this_coro::executor;
  // With 200 cycles and 4 workers the numbers 0 to 199 are played, and each worker leaves on the
  // first number it draws from 200 up, which takes the counter to 204.
  for (int cycle = outcome.next++; cycle < cycles; cycle = outcome.next++) {
    Ws ws(executor);
    std::string failed = co_await open_ws(ws, bridge);
    if (failed.empty()) failed = co_await hello(ws, ace);
    if (failed.empty()) failed = co_await round_trip(ws, ace, static_cast<std::uint32_t>(cycle));
    // A failed cycle skips the polite close; destroying `ws` at the end of the iteration then
    // drops the connection, so neither path keeps a descriptor here.
    if (failed.empty()) co_await close_ws(ws);
    if (!failed.empty() && outcome.failures.size() < 10) {
      outcome.failures.push_back(fmt::format("cycle {}: {}", cycle, failed));
    }
    // Counted after failures too, otherwise the caller would wait forever for the missing cycle.
    ++outcome.done;
  }
}

// Runs a warm-up batch, takes the bridge's usage as the baseline, runs the real batch and
// compares. Workers and echo servers share one io_context on this thread, so nothing is echoed
// while settle sleeps; by then the cycles are over. Returns 0 if the cycles succeeded and both
// figures came back, else 1.
int run_churn(const Bridge& bridge, int pid, int cycles, int parallel) {
  asio::io_context context(1);
  const Ace ace{start_echo(context, LOGIN_TAG), start_echo(context, WORLD_TAG)};

  // Steps the context with run_one until the batch is counted, because run() would not return: the
  // echo servers always have a receive pending. They stay alive from the warm-up into the measured
  // batch, on the same ports.
  auto run_cycles = [&](int count) {
    ChurnOutcome outcome;
    for (int i = 0; i < parallel; ++i) {
      asio::co_spawn(context, churn_worker(bridge, ace, count, outcome), asio::detached);
    }
    const auto started = Clock::now();
    while (outcome.done < count) context.run_one();
    const std::chrono::duration<double> took = Clock::now() - started;
    for (const auto& failure : outcome.failures) fmt::print("  failed {}\n", failure);
    return std::pair{outcome.failures.empty(), took.count()};
  };

  const ProcessUsage cold = usage_of(pid);
  constexpr int WARM_UP = 200;
  // The warm-up lets the bridge take what it allocates on first use, so that this lands in the
  // baseline and not in the growth measured afterwards.
  auto [warm_ok, warm_secs] = run_cycles(WARM_UP);
  // If the bridge keeps some descriptors open after the warm-up, this waits the full five seconds,
  // and the higher count becomes the baseline.
  const ProcessUsage baseline = settle(pid, cold.fds, 5000ms);
  auto [ok, secs] = run_cycles(cycles);
  const ProcessUsage after = settle(pid, baseline.fds, 10000ms);

  constexpr long RSS_TOLERANCE_KIB = 1024;
  // Descriptors must match exactly, so a fall below the baseline fails as well. Memory is checked
  // upwards only, with 1 MiB to spare: from a baseline of 8000 KiB, 9024 passes and 9025 does not.
  const bool fds_back = after.fds == baseline.fds;
  const bool rss_back = after.rss_kib <= baseline.rss_kib + RSS_TOLERANCE_KIB;
  fmt::print("churn: {} cycles (connect, handshake, one round trip, close), {} in parallel\n",
             cycles, parallel);
  fmt::print("  {:<28}{:>10}{:>14}\n", "", "fds", "RSS KiB");
  fmt::print("  {:<28}{:>10}{:>14}\n", "bridge at start", cold.fds, cold.rss_kib);
  fmt::print("  {:<28}{:>10}{:>14}\n", fmt::format("after {} warm-up cycles", WARM_UP),
             baseline.fds, baseline.rss_kib);
  fmt::print("  {:<28}{:>10}{:>14}\n", fmt::format("after {} cycles", cycles), after.fds,
             after.rss_kib);
  fmt::print("  {:.0f} cycles/s; all cycles succeeded: {}\n", cycles / secs, ok && warm_ok);
  fmt::print("  fds back to baseline: {}; RSS within {} KiB of baseline: {} ({:+} KiB)\n", fds_back,
             RSS_TOLERANCE_KIB, rss_back, after.rss_kib - baseline.rss_kib);
  return ok && warm_ok && fds_back && rss_back ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// hostile

enum class Misbehaviour {
  garbage_before_upgrade,  // random bytes instead of an HTTP upgrade
  invalid_json,            // a text handshake that is not JSON
  // A binary message where the text hello is due.
  binary_first,
  // A ping in place of the hello, and no hello after it.
  ping_first,
  oversized_message,  // one message over the bridge's message cap after a good handshake
  frames_at_cap,      // largest valid frames, back to back (paced), replies read
  foreign_port,       // a frame for a port the handshake did not name
  silent,             // upgrades, then never sends anything
  never_reads,        // largest valid frames, never reads a reply
  half_upgrade,       // part of an upgrade request, then nothing, until the bridge gives up
  partial_frame,      // upgrades, sends part of a first frame, then nothing
};
// Must equal the number of enumerators above, whose values must run from 0 without gaps:
// run_hostile casts i % MISBEHAVIOURS to the enum. A kind added without raising this would not be
// started. With 200 clients, the first two kinds get 19 clients each and the others 18.
constexpr int MISBEHAVIOURS = 11;

// State shared between the attacking coroutines on their own thread and the main thread, which
// sets `stop` while they run; hence the atomics. run_hostile fills the first three members by
// position, so their order matters.
struct Attack {
  Bridge bridge;
  Ace ace;
  std::chrono::milliseconds flood_interval{};
  std::atomic<bool> stop{false};
  std::atomic<long> connections{0};
  std::atomic<long> frames{0};
  // Half-finished handshakes held open, and how many of those the bridge ended.
  std::atomic<long> held{0};
  // run_hostile fails unless this has caught up with `held` by the time the attackers have
  // finished.
  std::atomic<long> held_ended_by_bridge{0};
};

// Suspends just the calling coroutine. A thread sleep here would hold up the other clients that
// share the io_context.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(nothrow);
}

// Reads and discards until the connection ends.
asio::awaitable<void> drain(Ws& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    // Without this the buffer would grow with each discarded message. The read has a second use:
    // during it Beast answers the bridge's pings and its close frame.
    buffer.clear();
    if (auto [ec, n] = co_await ws.async_read(buffer, nothrow); ec) co_return;
  }
}

// Plays one kind of misbehaviour over and over, on a new connection each time. `stop` is looked at
// between connections and inside the flooding and silent loops; the other kinds leave a connection
// when it ends, so after `stop` the attack thread still waits for the bridge to close those.
// Nothing is returned: results go into the counters of `attack`.
asio::awaitable<void> misbehave(Attack& attack, Misbehaviour kind, std::uint32_t seed) {
  const auto executor = co_await asio::this_coro::executor;
  // The seed is the client's index, so a given client draws the same random bytes on each run.
  std::mt19937 random(seed);
  // Encoded once and reused by both flooding kinds, so the flood costs this process little work
  // per frame.
  const auto cap_frame = *protocol::encode_frame(
      attack.ace.login, std::vector<std::uint8_t>(protocol::MAX_PACKET_BYTES, 0x5a));
  while (!attack.stop) {
    ++attack.connections;
    // Shared with the task that reads replies while this one floods.
    const auto shared = std::make_shared<Ws>(executor);
    Ws& ws = *shared;
    if (kind == Misbehaviour::half_upgrade) {
      // Works on the TCP socket beneath the WebSocket stream, which would otherwise send a
      // complete upgrade request of its own.
      auto& socket = beast::get_lowest_layer(ws);
      if (auto [ec] = co_await socket.async_connect(attack.bridge.endpoint, nothrow); ec) {
        // Without the pause, a bridge that refuses connections would make this client spin and
        // crowd out the others on the thread.
        co_await pause(100ms);
        continue;
      }
      // The blank line that ends an HTTP header is left out, so the bridge has to go on waiting
      // for the rest.
      const std::string_view part = "GET / HTTP/1.1\r\nHost: stress\r\nUpgrade: websocket\r\n";
      co_await asio::async_write(socket, asio::buffer(part), nothrow);
      ++attack.held;
      // Held until the bridge's handshake time limit closes it, even after the attack stops.
      std::array<char, 512> sink{};
      // Whatever the bridge sends before closing is thrown away. Nothing on this side closes the
      // socket, so leaving the loop means that the connection was ended from outside.
      for (;;) {
        if (auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), nothrow); ec) break;
      }
      ++attack.held_ended_by_bridge;
      continue;
    }
    if (kind == Misbehaviour::garbage_before_upgrade) {
      auto& socket = beast::get_lowest_layer(ws);
      if (auto [ec] = co_await socket.async_connect(attack.bridge.endpoint, nothrow); ec) {
        co_await pause(100ms);
        continue;
      }
      // Between 256 and 2303 bytes (256 + 2047).
      std::vector<std::uint8_t> junk(256 + random() % 2048);
      for (auto& byte : junk) byte = static_cast<std::uint8_t>(random());
      co_await asio::async_write(socket, asio::buffer(junk), nothrow);
      std::array<char, 512> sink{};
      for (;;) {
        if (auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), nothrow); ec) break;
      }
      continue;
    }
    // The remaining kinds misbehave only after a good upgrade, so they share this step and its
    // pause on failure.
    if (!(co_await open_ws(ws, attack.bridge)).empty()) {
      co_await pause(100ms);
      continue;
    }
    switch (kind) {
      case Misbehaviour::invalid_json: {
        std::string text = "{\"v\":1,\"host\":";
        // Gives characters from 0x20 to 0x7e, printable ASCII. The message is therefore valid
        // UTF-8, as a WebSocket text message has to be, and what is wrong with it is the JSON.
        for (int i = 0; i < 32; ++i) text.push_back(static_cast<char>(0x20 + random() % 0x5f));
        co_await send_text(ws, text);
        co_await drain(ws);
        break;
      }
      case Misbehaviour::binary_first: {
        ws.binary(true);
        const std::array<std::uint8_t, 4> junk{0x23, 0x28, 1, 2};
        co_await ws.async_write(asio::buffer(junk), nothrow);
        co_await drain(ws);
        break;
      }
      case Misbehaviour::ping_first:
        co_await ws.async_ping({}, nothrow);
        co_await drain(ws);
        break;
      case Misbehaviour::oversized_message: {
        if (!(co_await hello(ws, attack.ace)).empty()) break;
        // 65537 bytes, one more than 64 KiB.
        std::vector<std::uint8_t> big(64 * 1024 + 1, 0x11);
        co_await ws.async_write(asio::buffer(big), nothrow);
        co_await drain(ws);
        break;
      }
      case Misbehaviour::foreign_port: {
        if (!(co_await hello(ws, attack.ace)).empty()) break;
        // The hello named two ports that the kernel picked for the echo sockets, and it does not
        // hand out port 1 that way, so this frame is for neither of them.
        const auto frame = protocol::encode_frame(1, std::vector<std::uint8_t>(16, 0));
        co_await ws.async_write(asio::buffer(*frame), nothrow);
        co_await drain(ws);
        break;
      }
      case Misbehaviour::frames_at_cap:
      case Misbehaviour::never_reads: {
        if (!(co_await hello(ws, attack.ace)).empty()) break;
        if (kind == Misbehaviour::frames_at_cap) {
          // The replies are read by a second task; a read and a write may be outstanding
          // at the same time on one stream.
          asio::co_spawn(
              executor, [shared]() -> asio::awaitable<void> { co_await drain(*shared); },
              asio::detached);
        } else {
          // Keep the receive window small so the bridge's writes back stall early.
          beast::get_lowest_layer(ws).set_option(asio::socket_base::receive_buffer_size(4096));
        }
        // At the default interval of 10 ms one client sends at most about 100 frames a second,
        // since each pause starts after the write has completed.
        while (!attack.stop) {
          if (auto [ec, n] = co_await ws.async_write(asio::buffer(cap_frame), nothrow); ec) break;
          ++attack.frames;
          co_await pause(attack.flood_interval);
        }
        boost::system::error_code ignored;
        // Ends the connection without a close frame. For frames_at_cap this also makes the second
        // task's pending read fail, so its drain returns and gives up its share of the stream.
        beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).close(ignored);
        break;
      }
      // Since it does not read either, the client does not notice when the bridge hangs up; it
      // stays on this one connection until the attack stops.
      case Misbehaviour::silent:
        while (!attack.stop) co_await pause(50ms);
        break;
      case Misbehaviour::partial_frame: {
        // A masked text frame announcing 100 bytes, of which 10 arrive.
        std::array<std::uint8_t, 16> part{0x81, 0x80 | 100};
        // Written to the layer below, because the WebSocket stream would send only well-formed
        // frames. The 16 bytes are 2 of header, 4 of masking key and 10 of payload, so 90 of the
        // announced 100 never come.
        co_await asio::async_write(ws.next_layer(), asio::buffer(part), nothrow);
        ++attack.held;
        co_await drain(ws);  // the refusal, the close, the end
        ++attack.held_ended_by_bridge;
        break;
      }
      // Both were dealt with before the switch and do not get here; they are listed so that the
      // switch names each enumerator.
      case Misbehaviour::garbage_before_upgrade:
      case Misbehaviour::half_upgrade:
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------
// The operator's side under attack: the admin port flooded, clients' names that never
// answer, and meanwhile health probes and reloads that must all go through.

struct OperatorSide {
  // Unset without --admin; then there is neither a flood of the admin port nor a probe.
  std::optional<tcp::endpoint> admin;
  // Names under this suffix are answered by nobody (tools/run points the bridge's resolver at
  // a server that keeps silent); empty: no slow-name clients.
  std::string silent_suffix;
  // Counted before the request goes out, so a probe that fails or times out shows up as a gap to
  // probes_answered.
  std::atomic<long> probes{0};
  std::atomic<long> probes_answered{0};
  // Signals that the kernel accepted, which is not yet a reload applied; run_hostile compares the
  // two through /metrics.
  std::atomic<long> reloads_sent{0};
  std::atomic<long> slow_name_refusals{0};
};

// One HTTP/1.1 GET on a connection of its own: the status and the body, or nullopt when the
// answer did not come within `limit`.
asio::awaitable<std::optional<std::pair<unsigned, std::string>>> http_get(
    tcp::endpoint server, std::string target, std::chrono::milliseconds limit) {
  namespace http = beast::http;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once, before the connect, so the connect, the request and the answer share a single
  // `limit` rather than getting one each.
  stream.expires_after(limit);
  if (auto [ec] = co_await stream.async_connect(server, nothrow); ec) co_return std::nullopt;
  // 11 is how Beast writes HTTP/1.1.
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "stress");
  if (auto [ec, n] = co_await http::async_write(stream, request, nothrow); ec)
    co_return std::nullopt;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (auto [ec, n] = co_await http::async_read(stream, buffer, response, nothrow); ec) {
    co_return std::nullopt;
  }
  co_return std::pair{response.result_int(), response.body()};
}

// Keep-alive admin clients holding places the way the audit found: one request every 4 s.
asio::awaitable<void> admin_keep_alive_holder(Attack& attack, tcp::endpoint admin) {
  namespace http = beast::http;
  // The inner loop reuses one connection; the outer one connects again when the bridge has dropped
  // it. Because `stop` is seen only between pauses, a holder can delay the end of the attack by
  // about four seconds.
  while (!attack.stop) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    if (auto [ec] = co_await stream.async_connect(admin, nothrow); ec) {
      co_await pause(100ms);
      continue;
    }
    // Belongs to the connection, not to one request: a read may take in bytes beyond the current
    // response, and those must still be there for the next one.
    beast::flat_buffer buffer;
    while (!attack.stop) {
      http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
      request.set(http::field::host, "stress");
      if (auto [ec, n] = co_await http::async_write(stream, request, nothrow); ec) break;
      http::response<http::string_body> response;
      if (auto [ec, n] = co_await http::async_read(stream, buffer, response, nothrow); ec) break;
      co_await pause(4000ms);
    }
  }
}

// Admin clients that trickle a request a byte a second, or connect and say nothing.
asio::awaitable<void> admin_trickler(Attack& attack, tcp::endpoint admin, bool silent) {
  const std::string_view request = "GET /metrics HTTP/1.1\r\nHost: stress\r\nX-Pad: ";
  while (!attack.stop) {
    tcp::socket socket(co_await asio::this_coro::executor);
    if (auto [ec] = co_await socket.async_connect(admin, nothrow); ec) {
      co_await pause(100ms);
      continue;
    }
    for (std::size_t i = 0; !attack.stop; ++i) {
      if (silent) {
        std::array<char, 64> sink{};
        // Non-blocking, so the read merely asks whether the bridge has hung up: would_block means
        // the connection is still open, while end of stream or another error leads to a new
        // connection.
        socket.non_blocking(true);
        boost::system::error_code ec;
        socket.read_some(asio::buffer(sink), ec);
        if (ec && ec != asio::error::would_block) break;
      } else {
        // Starts over after 44 bytes, which at one byte a second is about 44 seconds. The text
        // ends inside the X-Pad value, so the repeated request line continues that value, and the
        // blank line that would complete the request never comes.
        const char byte = request[i % request.size()];
        if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&byte, 1), nothrow);
            ec) {
          break;
        }
      }
      co_await pause(silent ? 200ms : 1000ms);
    }
  }
}

// Clients whose hello names a host that never answers: each holds a lookup until the bridge's
// lookup time limit.
asio::awaitable<void> slow_name_client(Attack& attack, OperatorSide& side, std::uint32_t seed) {
  const auto executor = co_await asio::this_coro::executor;
  for (std::uint32_t n = 0; !attack.stop; ++n) {
    Ws ws(executor);
    if (!(co_await open_ws(ws, attack.bridge)).empty()) {
      co_await pause(100ms);
      continue;
    }
    ++attack.connections;
    // The seed and the counter make each name new within a run, such as n3-0 and then n3-1 under
    // the suffix, so the bridge cannot answer from an earlier lookup.
    const protocol::ClientHello request{protocol::HANDSHAKE_VERSION,
                                        fmt::format("n{}-{}.{}", seed, n, side.silent_suffix),
                                        attack.ace.login, attack.ace.world};
    auto reply = co_await shim::greet(ws, request);
    // Counts explicit refusals; a connection that ends without a reply is not one.
    if (reply && !reply->ok) ++side.slow_name_refusals;
    co_await pause(50ms);
  }
}

// A readiness probe every 200 ms, each given 2 s, while the attack lasts.
asio::awaitable<void> probe_readiness(Attack& attack, OperatorSide& side) {
  // The pause starts after the answer, so a slow answer stretches the 200 ms. A probe under way
  // when the attack stops is still finished, and run_hostile reads the counters after joining the
  // thread, so the two totals can be compared.
  while (!attack.stop) {
    ++side.probes;
    const auto answer = co_await http_get(*side.admin, "/readyz", 2000ms);
    if (answer && answer->first == 200) ++side.probes_answered;
    co_await pause(200ms);
  }
}

// SIGHUP every second while the attack lasts.
asio::awaitable<void> keep_reloading(Attack& attack, OperatorSide& side, int pid) {
  while (!attack.stop) {
    // Pausing first puts the first signal one second into the attack. It also means that one more
    // may go out up to a second after `stop`, so reloads_sent is final only once the attack thread
    // has been joined.
    co_await pause(1000ms);
    if (::kill(pid, SIGHUP) == 0) ++side.reloads_sent;
  }
}

// A sample's value from a Prometheus exposition, or -1.
long sample_of(std::string_view exposition, std::string_view name) {
  // The newline and the space pin the name to a whole sample: neither a comment line that mentions
  // it nor a longer name matches. A sample on the very first line would not be found.
  const auto at = exposition.find(fmt::format("\n{} ", name));
  if (at == std::string_view::npos) return -1;
  // Skips the newline, the name and the space, hence size + 2. strtol needs something after the
  // digits to stop it; the callers pass a std::string's text, whose terminator does so at the
  // latest.
  return std::strtol(exposition.data() + at + name.size() + 2, nullptr, 10);
}

// ---------------------------------------------------------------------------------------
// stalled: clients that stop reading while their game server keeps answering

// One client that sends a frame of `size` bytes every millisecond and never reads what comes
// back: the kernel's buffers between it and the bridge fill within seconds, then the bridge's.
asio::awaitable<void> stalled_client(const Bridge& bridge, const Ace& ace, std::size_t size,
                                     std::atomic<bool>& stop, std::atomic<long>& ready) {
  Ws ws(co_await asio::this_coro::executor);
  // Connects by hand instead of through open_ws, so that the receive buffer can be shrunk between
  // the connect and the upgrade.
  if (auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(bridge.endpoint, nothrow);
      ec) {
    co_return;
  }
  // A small window: the bridge's writes back stall early.
  beast::get_lowest_layer(ws).set_option(asio::socket_base::receive_buffer_size(4096));
  if (auto [ec] = co_await ws.async_handshake(bridge.host_header, "/", nothrow); ec) co_return;
  if (!(co_await hello(ws, ace)).empty()) co_return;
  // A client that fails earlier returns without a word; its absence from this count is what makes
  // run_stalled report failure.
  ++ready;
  ws.binary(true);
  const auto frame = *protocol::encode_frame(ace.login, std::vector<std::uint8_t>(size, 0x5a));
  while (!stop) {
    if (auto [ec, n] = co_await ws.async_write(asio::buffer(frame), nothrow); ec) break;
    co_await pause(1ms);
  }
}

// Runs the echo servers and the clients on a thread each, while this thread samples the bridge's
// memory. The clients hold references to this function's locals, so both threads must be joined
// before it returns.
int run_stalled(const Bridge& bridge, int pid, int clients, std::size_t size) {
  asio::io_context echo_context(1);
  auto echo_guard = asio::make_work_guard(echo_context);
  const Ace ace{start_echo(echo_context, LOGIN_TAG), start_echo(echo_context, WORLD_TAG)};
  std::thread echo_thread([&] { echo_context.run(); });
  const ProcessUsage before = usage_of(pid);

  asio::io_context context(1);
  std::atomic<bool> stop{false};
  std::atomic<long> ready{0};
  for (int i = 0; i < clients; ++i) {
    asio::co_spawn(context, stalled_client(bridge, ace, size, stop, ready), asio::detached);
  }
  std::thread client_thread([&] { context.run(); });
  // The bridge's memory for them settles once every client's path back is full.
  long last = 0;
  long peak = 0;
  // Ends after ten samples in a row equal to the one before, about five seconds of unchanged
  // memory, or after 240 samples, about two minutes, if the figure never settles.
  for (int steady = 0, i = 0; steady < 10 && i < 240; ++i) {
    std::this_thread::sleep_for(500ms);
    const long now = usage_of(pid).rss_kib;
    peak = std::max(peak, now);
    // One differing sample starts the count again: 700, 700, 704 leaves it at 1 and then at 0.
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  stop = true;
  client_thread.join();
  echo_guard.reset();
  echo_context.stop();
  echo_thread.join();
  // For example, 20000 KiB before and a peak of 70000 with 50 clients gives 1000 KiB each. Zero
  // clients give 0 instead of a division by zero.
  const double per_client = clients > 0 ? double(peak - before.rss_kib) / clients : 0;
  fmt::print("stalled: {} clients that stop reading, frames of {} bytes every 10 ms\n",
             ready.load(), size + 2);
  fmt::print("  bridge RSS before {} KiB, peak {} KiB: {:.1f} KiB per stalled client\n",
             before.rss_kib, peak, per_client);
  // Passes if each client got through its hello. The memory figure is reported, not judged.
  return ready == clients ? 0 : 1;
}

// Times are in microseconds; `failures` includes trips that were never tried because an earlier
// step failed.
struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
  int failures = 0;
};

// Steady round trips, one every `interval`, each bounded by two seconds.
Percentiles good_client(const Bridge& bridge, const Ace& ace, int trips,
                        std::chrono::microseconds interval) {
  // A context of its own, run on the calling thread: run() returns once the coroutine has ended,
  // so the locals it captures by reference are still there throughout.
  asio::io_context context(1);
  Percentiles result;
  std::vector<double> micros;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        Ws ws(co_await asio::this_coro::executor);
        std::string failed = co_await open_ws(ws, bridge);
        if (failed.empty()) failed = co_await hello(ws, ace);
        if (!failed.empty()) {
          fmt::print("  good client could not connect: {}\n", failed);
          // Without a connection no trip can be made, so the whole number counts as failed and the
          // caller's verdict fails.
          result.failures = trips;
          co_return;
        }
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        for (int i = 0; i < trips; ++i) {
          const auto started = Clock::now();
          deadline.expires_after(2s);
          // An error here means that the timer was cancelled because the trip ended in time. On a
          // real expiry, cancelling the socket makes the pending read or write fail, and
          // round_trip returns with that error.
          deadline.async_wait([&](boost::system::error_code ec) {
            if (!ec) beast::get_lowest_layer(ws).cancel();
          });
          failed = co_await round_trip(ws, ace, static_cast<std::uint32_t>(i));
          deadline.cancel();
          if (!failed.empty()) {
            fmt::print("  good client trip {} failed: {}\n", i, failed);
            // The first failure ends the phase, and the trips not made count too: failing at index
            // 4990 of 5000 gives 10.
            result.failures = trips - i;
            co_return;
          }
          micros.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - started).count());
          // The cast drops fractions, so 1500 µs pauses for 1 ms and less than 1 ms does not
          // pause. The pause comes on top of the trip's own time.
          co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
        }
        co_await close_ws(ws);
      },
      asio::detached);
  context.run();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    result.p50 = micros[micros.size() / 2];
    // With 5000 sorted samples p50 is index 2500 and p99 is index 4950; with a single sample both
    // are index 0. Without samples the three figures stay 0.
    result.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    result.max = micros.back();
  }
  return result;
}

// Times the good client alone, then again under attack, and compares the two phases, so the result
// depends less on how fast the machine is. Descriptors, half-finished handshakes and, if asked
// for, probes and reloads are judged as well. `side` decides which extra clients start and
// collects their counts.
int run_hostile(const Bridge& bridge, int pid, int clients, int trips,
                std::chrono::milliseconds flood_interval, OperatorSide& side) {
  // The echo servers and the attackers each get a thread of their own, so the good client's
  // timings are not queued behind the attack inside this tool.
  asio::io_context echo_context(1);
  auto echo_guard = asio::make_work_guard(echo_context);
  const Ace ace{start_echo(echo_context, LOGIN_TAG), start_echo(echo_context, WORLD_TAG)};
  std::thread echo_thread([&] { echo_context.run(); });

  const ProcessUsage baseline = usage_of(pid);
  const Percentiles alone = good_client(bridge, ace, trips, 1ms);

  asio::io_context attack_context(1);
  Attack attack{bridge, ace, flood_interval};
  for (int i = 0; i < clients; ++i) {
    asio::co_spawn(attack_context,
                   misbehave(attack, static_cast<Misbehaviour>(i % MISBEHAVIOURS),
                             static_cast<std::uint32_t>(i)),
                   asio::detached);
  }
  if (side.admin) {
    // Forty of each of the three sorts, so 120 clients compete with the probe for the admin port.
    for (int i = 0; i < 40; ++i) {
      asio::co_spawn(attack_context, admin_keep_alive_holder(attack, *side.admin), asio::detached);
      asio::co_spawn(attack_context, admin_trickler(attack, *side.admin, false), asio::detached);
      asio::co_spawn(attack_context, admin_trickler(attack, *side.admin, true), asio::detached);
    }
    asio::co_spawn(attack_context, probe_readiness(attack, side), asio::detached);
  }
  if (!side.silent_suffix.empty()) {
    // The index is the seed that keeps one client's names apart from another's.
    for (std::uint32_t i = 0; i < 64; ++i) {
      asio::co_spawn(attack_context, slow_name_client(attack, side, i), asio::detached);
    }
    asio::co_spawn(attack_context, keep_reloading(attack, side, pid), asio::detached);
  }
  std::thread attack_thread([&] { attack_context.run(); });

  std::atomic<bool> sampling{true};
  // Written by the sampler thread alone and read here only after it has been joined, so it needs
  // no lock. A peak shorter than the 100 ms between samples can be missed.
  ProcessUsage peak = baseline;
  std::thread sampler([&] {
    while (sampling) {
      const auto now = usage_of(pid);
      peak.fds = std::max(peak.fds, now.fds);
      peak.rss_kib = std::max(peak.rss_kib, now.rss_kib);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);  // the attack ramps up before the good client measures
  const Percentiles attacked = good_client(bridge, ace, trips, 1ms);
  // The join waits until the half-finished handshakes have been ended, so `held` and its
  // counterpart are final when compared. The sampler goes on until then and covers this tail of
  // the attack too.
  attack.stop = true;
  attack_thread.join();
  sampling = false;
  sampler.join();
  const ProcessUsage after = settle(pid, baseline.fds, 10000ms);
  echo_guard.reset();
  echo_context.stop();
  echo_thread.join();

  // 200 µs alone and 900 µs under attack gives 4.5, which passes the limit of 5; 1100 µs gives 5.5
  // and fails. If nothing was measured alone the ratio is 0, and the failure count decides.
  const double ratio = alone.p99 > 0 ? attacked.p99 / alone.p99 : 0;
  fmt::print("hostile: {} misbehaving clients ({} kinds), {} good round trips per phase\n", clients,
             MISBEHAVIOURS, trips);
  fmt::print("  {:<26}{:>10}{:>10}{:>10}{:>10}\n", "good client", "p50 µs", "p99 µs", "max µs",
             "failed");
  fmt::print("  {:<26}{:>10.0f}{:>10.0f}{:>10.0f}{:>10}\n", "alone", alone.p50, alone.p99,
             alone.max, alone.failures);
  fmt::print("  {:<26}{:>10.0f}{:>10.0f}{:>10.0f}{:>10}\n", "under attack", attacked.p50,
             attacked.p99, attacked.max, attacked.failures);
  fmt::print("  p99 under attack / alone: {:.2f}\n", ratio);
  fmt::print("  attackers: {} connections opened, {} frames of {} bytes sent\n",
             attack.connections.load(), attack.frames.load(), protocol::MAX_PACKET_BYTES + 2);
  fmt::print("  half-finished handshakes: {} held, {} ended by the bridge\n", attack.held.load(),
             attack.held_ended_by_bridge.load());
  fmt::print("  {:<26}{:>10}{:>14}\n", "bridge", "fds", "RSS KiB");
  fmt::print("  {:<26}{:>10}{:>14}\n", "before", baseline.fds, baseline.rss_kib);
  fmt::print("  {:<26}{:>10}{:>14}\n", "peak during attack", peak.fds, peak.rss_kib);
  fmt::print("  {:<26}{:>10}{:>14}\n", "after", after.fds, after.rss_kib);
  const bool held_ended = attack.held == attack.held_ended_by_bridge;
  // Stays true when neither option was given, so the operator's checks then have no say in the
  // verdict.
  bool operator_ok = true;
  if (side.admin) {
    const bool all_answered = side.probes_answered == side.probes;
    fmt::print("  admin port flooded: {} of {} readiness probes answered\n",
               side.probes_answered.load(), side.probes.load());
    // Requires at least one probe, because none answered out of none sent would otherwise pass.
    operator_ok = operator_ok && all_answered && side.probes > 0;
  }
  if (!side.silent_suffix.empty()) {
    // Reloads are counted once the attack is over and /metrics is free to answer.
    asio::io_context context(1);
    std::optional<std::pair<unsigned, std::string>> metrics;
    if (side.admin) {
      asio::co_spawn(
          context,
          [&]() -> asio::awaitable<void> {
            // The last SIGHUP's reload may still be under way.
            for (int i = 0; i < 50; ++i) {
              // Asks again, up to 50 times, until the applied and failed reloads together reach
              // the signals sent. `metrics` keeps the latest result, which is empty if that last
              // request failed.
              metrics = co_await http_get(*side.admin, "/metrics", 2000ms);
              if (metrics &&
                  sample_of(metrics->second,
                            R"(tavrik_wsbridge_config_reloads_total{result="applied"})") +
                          sample_of(metrics->second,
                                    R"(tavrik_wsbridge_config_reloads_total{result="failed"})") >=
                      side.reloads_sent) {
                break;
              }
              co_await pause(100ms);
            }
          },
          asio::detached);
      context.run();
    }
    // The counter's full value is compared with the signals of this run, so a bridge that had
    // already counted reloads does not match. Without --admin there are no metrics, the value is
    // -1 and the check fails.
    const long applied =
        metrics ? sample_of(metrics->second,
                            R"(tavrik_wsbridge_config_reloads_total{result="applied"})")
                : -1;
    fmt::print(
        "  slow names: {} handshakes refused after their lookup; {} reloads sent, {} applied\n",
        side.slow_name_refusals.load(), side.reloads_sent.load(), applied);
    operator_ok = operator_ok && side.reloads_sent > 0 && applied == side.reloads_sent;
  }
  // Memory is printed but not judged here, unlike in churn.
  const bool ok = alone.failures == 0 && attacked.failures == 0 && after.fds == baseline.fds &&
                  ratio <= 5.0 && held_ended && operator_ok;
  fmt::print(
      "  all good round trips succeeded: {}; fds back to baseline: {}; p99 within 5x: {}; every "
      "half-finished handshake ended by the bridge: {}\n",
      alone.failures == 0 && attacked.failures == 0, after.fds == baseline.fds, ratio <= 5.0,
      held_ended);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A write to a connection that the bridge has closed must come back as an error, not as a signal
  // that ends the tool.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app("Stress a running tavrik-wsbridge and watch its descriptors and memory",
               "tavrik-stress");
  std::string address = "127.0.0.1:8080";
  int pid = 0;
  app.add_option("--bridge", address, "Bridge address (ipv4:port)")->capture_default_str();
  app.add_option("--pid", pid, "Process id of the bridge, for /proc")->required();
  app.require_subcommand(1);
  int cycles = 10000;
  int parallel = 4;
  auto* churn = app.add_subcommand("churn", "Connect, handshake, round trip, close; many times");
  churn->add_option("--cycles", cycles, "Number of cycles")->capture_default_str();
  churn->add_option("--parallel", parallel, "Cycles in flight at once")->capture_default_str();
  int clients = 200;
  int trips = 5000;
  int flood_ms = 10;
  auto* hostile = app.add_subcommand("hostile", "One good client among misbehaving ones");
  hostile->add_option("--clients", clients, "Misbehaving clients")->capture_default_str();
  hostile->add_option("--trips", trips, "Good round trips per phase")->capture_default_str();
  hostile
      ->add_option("--flood-interval-ms", flood_ms,
                   "Pause between two frames of one flooding client")
      ->capture_default_str();
  int stalled_clients = 50;
  std::size_t stalled_size = 1200;
  auto* stalled =
      app.add_subcommand("stalled", "Clients that stop reading: the bridge's memory for them");
  stalled->add_option("--clients", stalled_clients, "Stalled clients")->capture_default_str();
  stalled->add_option("--size", stalled_size, "Payload bytes of each frame")->capture_default_str();
  std::string admin_address;
  std::string silent_suffix;
  hostile->add_option("--admin", admin_address,
                      "The bridge's admin listener (ipv4:port): flood it, and probe /readyz "
                      "throughout");
  hostile->add_option("--silent-names", silent_suffix,
                      "A domain whose names never answer: clients ask for them, and SIGHUP is "
                      "sent every second; every reload must be applied (needs --admin)");
  CLI11_PARSE(app, argc, argv);

  // Done before the first socket is opened, since each client's connection takes a descriptor in
  // this process as well.
  tavrik_bench::raise_fd_limit();
  const auto colon = address.rfind(':');
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.substr(0, colon), ec);
  if (ec || colon == std::string::npos) {
    fmt::print(stderr, "Error: --bridge wants ip:port, got {}\n", address);
    return 2;
  }
  const Bridge bridge{
      tcp::endpoint(ip, static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))), address};
  if (*churn) return run_churn(bridge, pid, cycles, parallel);
  if (*stalled) return run_stalled(bridge, pid, stalled_clients, stalled_size);
  OperatorSide side;
  side.silent_suffix = silent_suffix;
  if (!admin_address.empty()) {
    const auto admin_colon = admin_address.rfind(':');
    const auto admin_ip = asio::ip::make_address(admin_address.substr(0, admin_colon), ec);
    if (ec || admin_colon == std::string::npos) {
      fmt::print(stderr, "Error: --admin wants ip:port, got {}\n", admin_address);
      return 2;
    }
    side.admin = tcp::endpoint(
        admin_ip, static_cast<std::uint16_t>(std::stoi(admin_address.substr(admin_colon + 1))));
  }
  return run_hostile(bridge, pid, clients, trips, std::chrono::milliseconds(flood_ms), side);
}
