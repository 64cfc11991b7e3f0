// The drain over a real bridge process: after SIGTERM a relaying connection keeps relaying, a
// new connection is refused and /readyz answers 503; at the drain timeout the client gets
// close code 1001 and the process exits 0. And SIGINT, or a second SIGTERM, stops at once.
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <string>
#include <vector>

#include "async_check.hpp"
#include "bridge_fixture.hpp"
#include "child_process.hpp"
#include "http_client.hpp"
#include "smoke_test.hpp"

namespace tavrik_wsbridge::bridge {

namespace {

namespace asio = boost::asio;
using namespace bridge_fixture;
using tcp = asio::ip::tcp;
using net::as_result;

// A bridge process on loopback with its admin listener, and the ports it chose.
struct BridgeProcess {
  std::unique_ptr<checks::ChildProcess> process;
  tcp::endpoint listen;
  tcp::endpoint admin;
};

asio::awaitable<Result<BridgeProcess>> start_bridge_process(
    std::string drain_timeout, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {
      "--listen",          "127.0.0.1:0",     "--admin-listen", "127.0.0.1:0", "--allow",
      "127.0.0.1:1-65535", "--drain-timeout", drain_timeout,    "--threads",   "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto process = co_await checks::ChildProcess::start(TAVRIK_BRIDGE_PROGRAM, args);
  if (!process) co_return std::unexpected(process.error());
  const auto listen_port =
      co_await (*process)->wait_for_number_after("listening on ws://127.0.0.1:");
  const auto admin_port =
      co_await (*process)->wait_for_number_after("admin listening on http://127.0.0.1:");
  if (!listen_port || !admin_port) {
    co_return error::fail("the bridge did not say where it listens: {}", (*process)->errors());
  }
  const auto loopback = asio::ip::make_address("127.0.0.1");
  co_return BridgeProcess{std::move(*process),
                          tcp::endpoint(loopback, static_cast<std::uint16_t>(*listen_port)),
                          tcp::endpoint(loopback, static_cast<std::uint16_t>(*admin_port))};
}

// One datagram through `ws` to the echo at `port` and its echo back.
asio::awaitable<bool> echoes(shim::WsClient& ws, std::uint16_t port) {
  const auto frame = make_frame(port, bytes_of("still here"));
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(frame), as_result); ec) co_return false;
  const auto echo = co_await next_message(ws);
  co_return echo && !echo->ended();
}

// A bridge process with one connection to the echo at `login` that has relayed a datagram.
struct Relaying {
  BridgeProcess bridge;
  shim::WsClient ws;
};

asio::awaitable<Result<Relaying>> start_relaying(std::string drain_timeout, std::uint16_t login,
                                                 const std::vector<std::string>& extra = {}) {
  auto bridge = co_await start_bridge_process(std::move(drain_timeout), extra);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto ws = co_await smoke_test::open_ws_with_handshake(bridge->listen, "127.0.0.1", login,
                                                        static_cast<std::uint16_t>(login + 1));
  if (!ws) co_return std::unexpected(ws.error());
  const bool relayed = co_await echoes(*ws, login);
  REQUIRE(relayed);
  co_return Relaying{std::move(*bridge), std::move(*ws)};
}

asio::awaitable<Result<void>> sigterm_drains_then_closes_as_going_away() {
  checks::setup_logger();
  const auto login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  // Long enough for the steps below on a loaded machine; the check waits it out once.
  // No handshake time limit: only the drain ends the handshakes left in flight.
  const std::vector<std::string> no_handshake_limit = {"--handshake-timeout", "0"};
  auto relaying = co_await start_relaying("6", *login, no_handshake_limit);
  if (!relaying) co_return std::unexpected(relaying.error());
  const BridgeProcess& bridge = relaying->bridge;
  auto& process = *bridge.process;
  shim::WsClient& ws = relaying->ws;
  // Handshakes in flight when SIGTERM comes: two upgraded connections that have not sent
  // their hello yet, and a TCP connection that has not even sent its upgrade request.
  auto hello_during_drain = co_await smoke_test::connect_ws(bridge.listen);
  if (!hello_during_drain) co_return std::unexpected(hello_during_drain.error());
  auto silent_upgraded = co_await smoke_test::connect_ws(bridge.listen);
  if (!silent_upgraded) co_return std::unexpected(silent_upgraded.error());
  tcp::socket silent_tcp(co_await asio::this_coro::executor);
  if (auto [ec] = co_await silent_tcp.async_connect(bridge.listen, as_result); ec) {
    co_return std::unexpected(net::error_of(ec));
  }
  // Accepted by now: /connections lists the relaying one and these three.
  for (int asked = 0;; ++asked) {
    auto listed = co_await checks::http_request(bridge.admin, "/connections");
    if (!listed) co_return std::unexpected(listed.error());
    if (occurrences(listed->body, "\"client\"") >= 4) break;
    REQUIRE(asked < 10'000);
  }

  process.signal(SIGTERM);
  const bool draining = co_await process.wait_for_error_text("draining: no new connections");
  REQUIRE(draining);

  // A hello after SIGTERM gets no route: the reason, then close code 1001.
  const auto hello = fmt::format(R"({{"v":1,"host":"127.0.0.1","login_port":{}}})", *login);
  if (auto [ec, n] = co_await hello_during_drain->async_write(asio::buffer(hello), as_result); ec) {
    co_return std::unexpected(net::error_of(ec));
  }
  const auto refusal = co_await next_message(*hello_during_drain);
  REQUIRE(refusal);
  const std::string shutting_down = R"({"v":1,"ok":false,"error":"the bridge is shutting down"})";
  CHECK(refusal->data == shutting_down);
  const auto refusal_close = co_await next_message(*hello_during_drain);
  REQUIRE(refusal_close);
  REQUIRE(refusal_close->closed_by_peer());
  CHECK(refusal_close->reason.code == boost::beast::websocket::close_code::going_away);

  // Open connections keep relaying; new ones find nobody listening; readiness is gone.
  const bool during = co_await echoes(ws, *login);
  CHECK(during);
  auto refused = co_await smoke_test::connect_ws(bridge.listen);
  CHECK_FALSE(refused);
  auto readiness = co_await checks::http_request(bridge.admin, "/readyz");
  if (!readiness) co_return std::unexpected(readiness.error());
  CHECK(readiness->status == 503);
  auto health = co_await checks::http_request(bridge.admin, "/healthz");
  if (!health) co_return std::unexpected(health.error());
  CHECK(health->status == 200);

  // At the drain timeout: close code 1001, then the process ends on its own, with 0.
  const auto closing = co_await next_message(ws, std::chrono::seconds(30));
  REQUIRE(closing);
  REQUIRE(closing->closed_by_peer());
  CHECK(closing->reason.code == boost::beast::websocket::close_code::going_away);
  CHECK(closing->reason.reason == "the bridge is shutting down");
  // Whatever their state, the handshakes still open end with it: the upgraded one is told why
  // and closed with 1001, the other is shut.
  const auto told = co_await next_message(*silent_upgraded, std::chrono::seconds(30));
  REQUIRE(told);
  CHECK(told->data == shutting_down);
  const auto told_close = co_await next_message(*silent_upgraded);
  REQUIRE(told_close);
  REQUIRE(told_close->closed_by_peer());
  CHECK(told_close->reason.code == boost::beast::websocket::close_code::going_away);
  char byte = 0;
  const auto shut = co_await net::within(
      checks::WAIT_LIMIT, silent_tcp.async_read_some(asio::buffer(&byte, 1), as_result));
  REQUIRE(shut);
  CHECK(std::get<0>(*shut) == asio::error::eof);
  const auto exit_code = co_await process.wait_for_exit(std::chrono::seconds(30));
  REQUIRE(exit_code);
  CHECK(*exit_code == 0);
  const auto& log = process.errors();
  INFO(log);
  CHECK(log.find("drain timeout after 6 s: closing 3 connections (going away)") !=
        std::string::npos);
  CHECK(log.find("did not end in time") == std::string::npos);
  CHECK(log.find("closing: the bridge is going away (drain timeout)") != std::string::npos);
  CHECK(log.find("drain complete; shutting down") != std::string::npos);
  co_return Result<void>{};
}

// SIGINT alone, or SIGTERM twice, stops a bridge with an open connection at once.
asio::awaitable<Result<void>> interrupt_or_second_term_stops_at_once() {
  checks::setup_logger();
  const auto login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  if (!login) co_return std::unexpected(login.error());
  const std::vector<std::vector<int>> rows = {{SIGINT}, {SIGTERM, SIGTERM}, {SIGTERM, SIGINT}};
  for (const auto& signals : rows) {
    // A drain timeout no check waits for: only stopping at once ends these in time.
    auto relaying = co_await start_relaying("3600", *login);
    if (!relaying) co_return std::unexpected(relaying.error());
    auto& process = *relaying->bridge.process;
    for (std::size_t i = 0; i < signals.size(); ++i) {
      process.signal(signals[i]);
      if (i + 1 < signals.size()) {
        const bool draining = co_await process.wait_for_error_text("draining");
        REQUIRE(draining);
      }
    }
    const auto exit_code = co_await process.wait_for_exit();
    INFO("signals: " << signals.size() << ", last " << signals.back());
    REQUIRE(exit_code);
    CHECK(*exit_code == 0);
    CHECK(process.errors().find(fmt::format("received signal {}; shutting down", signals.back())) !=
          std::string::npos);
  }
  co_return Result<void>{};
}

}  // namespace

TAVRIK_ASYNC_CHECK("bridge::tests::sigterm_drains_then_closes_as_going_away",
                   sigterm_drains_then_closes_as_going_away)
TAVRIK_ASYNC_CHECK("bridge::tests::interrupt_or_second_term_stops_at_once",
                   interrupt_or_second_term_stops_at_once)

}  // namespace tavrik_wsbridge::bridge
