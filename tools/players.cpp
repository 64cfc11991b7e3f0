// tavrik-players: game clients and the game server they play on, for end-to-end runs of a
// deployment (proxies, several bridges, restarts) where every datagram must be accounted for.
//
//   echo  a UDP echo on each --listen address: every datagram goes back to where it came from
//   play  N players, each its own WebSocket connection to a bridge, each sending a numbered
//         datagram on its login and its world port every interval and counting the echoes
//
// `play` prints "ready N refused R failed F" once every player has connected, been refused or
// failed, and on SIGINT/SIGTERM (or when every connection has ended) writes a JSON report of
// what each player sent, got back and how its connection ended. One thread, one io_context.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "net/async.hpp"
#include "net/tls_client.hpp"
#include "protocol/frame.hpp"
#include "protocol/handshake.hpp"
#include "shim/client.hpp"

namespace {

using namespace tavrik_wsbridge;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// A player that has not connected and greeted by then counts as failed.
constexpr auto CONNECT_LIMIT = 10s;
// After the stop, how long players wait for the echoes of what they already sent.
constexpr auto ECHO_GRACE = 3s;
// The bridge answers a close at once; this only bounds a bridge that has gone quiet.
constexpr auto CLOSE_LIMIT = 5s;
// Player number and sequence number, then padding to the size of a small game datagram.
constexpr std::size_t PAYLOAD_BYTES = 32;

// Wall-clock time, so that a script can set it beside the moment it sent a signal.
std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "a.b.c.d:port" or "[v6]:port".
Result<udp::endpoint> parse_udp_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return error::fail("{:?}: no port", std::string(text));
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  unsigned port = 0;
  const auto port_text = text.substr(colon + 1);
  const auto [end, port_ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec || port_ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return error::fail("{:?} is no address:port", std::string(text));
  }
  return udp::endpoint(address, static_cast<std::uint16_t>(port));
}

// ---------------------------------------------------------------------------------------------
// echo

asio::awaitable<void> echo_on(net::UdpSocket socket) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, net::as_result);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, net::as_result);
  }
}

int run_echo(const std::vector<std::string>& listen) {
  asio::io_context context(1);
  std::vector<std::string> bound;
  for (const auto& text : listen) {
    auto address = parse_udp_address(text);
    if (!address) {
      fmt::print(stderr, "Error: --listen {:#}\n", address.error());
      return 2;
    }
    net::UdpSocket socket(context);
    boost::system::error_code ec;
    socket.open(address->protocol(), ec);
    // Many players' datagrams can arrive at once; the default buffer would drop some.
    if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    if (!ec) socket.bind(*address, ec);
    if (ec) {
      fmt::print(stderr, "Error: bind udp {}: {}\n", text, ec.message());
      return 1;
    }
    bound.push_back(fmt::format("{}", socket.local_endpoint()));
    asio::co_spawn(context, echo_on(std::move(socket)), asio::detached);
  }
  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&context](const boost::system::error_code&, int) { context.stop(); });
  fmt::print("echo on {}\n", fmt::join(bound, ", "));
  std::fflush(stdout);
  context.run();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// play

struct PlayOptions {
  std::string url;
  std::optional<std::string> ca_file;
  std::optional<std::string> source;
  int players = 1;
  std::string host;
  std::uint16_t login_port = 0;
  std::optional<std::uint16_t> world_port;
  int interval_ms = 50;
  std::optional<std::string> report;
};

// One player: its connection and what it saw.
struct Player {
  explicit Player(const asio::any_io_executor& executor, int number)
      : index(number), tick(executor), progress(executor) {}

  int index;
  std::optional<std::string> local;
  std::optional<std::string> refused;
  // Why the connection could not be made, or ended otherwise than by a close frame.
  std::optional<std::string> error;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  // Echoes that came back twice, carried a number never sent or another player's number.
  std::uint64_t errors = 0;
  std::optional<int> close_code;
  std::optional<std::int64_t> last_received_ms;
  std::optional<std::int64_t> closed_ms;

  std::optional<shim::WsClient> ws;
  std::uint16_t login_port = 0;
  std::uint16_t world_port = 0;
  // Per port, indexed by sequence number: which echoes came back. A number is issued before
  // its datagram is written, so its echo always finds it.
  std::vector<bool> login_back;
  std::vector<bool> world_back;
  // Connected and greeted: the player played.
  bool joined = false;
  bool open = false;
  bool closing = false;
  bool reader_done = true;
  net::Timer tick;
  // Woken by the reader at every echo and at the end, for whoever waits on either.
  net::Timer progress;
};

struct Game {
  explicit Game(const asio::any_io_executor& executor) : all_ended(executor) {}

  PlayOptions options;
  shim::DialOptions dial;
  std::vector<std::shared_ptr<Player>> players;
  bool stopping = false;
  int running = 0;
  net::Timer all_ended;

  void stop() {
    stopping = true;
    for (const auto& player : players) player->tick.cancel();
  }
};

void wake(net::Timer& timer) {
  timer.cancel();
}

// Waits on `timer` until it is woken or `until` passes.
asio::awaitable<void> wait_on(net::Timer& timer, net::Clock::time_point until) {
  timer.expires_at(until);
  co_await timer.async_wait(net::as_result);
}

void take_echo(Player& player, std::span<const std::uint8_t> message) {
  const auto frame = protocol::decode_frame(message);
  if (!frame || frame->payload.size() < 8) {
    ++player.errors;
    return;
  }
  std::uint32_t who = 0;
  std::uint32_t number = 0;
  std::memcpy(&who, frame->payload.data(), 4);
  std::memcpy(&number, frame->payload.data() + 4, 4);
  who = boost::endian::big_to_native(who);
  number = boost::endian::big_to_native(number);
  auto& back = frame->port == player.login_port ? player.login_back : player.world_back;
  if ((frame->port != player.login_port && frame->port != player.world_port) ||
      who != static_cast<std::uint32_t>(player.index) || number >= back.size() || back[number]) {
    ++player.errors;
    return;
  }
  back[number] = true;
  ++player.received;
  player.last_received_ms = unix_ms();
}

asio::awaitable<void> read_echoes(std::shared_ptr<Player> player) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await player->ws->async_read(buffer, net::as_result);
    if (ec) {
      if (ec == websocket::error::closed) {
        if (!player->closing) player->close_code = player->ws->reason().code;
      } else if (!player->closing) {
        player->error = fmt::format("connection ended: {}", ec.message());
      }
      break;
    }
    const auto data = buffer.data();
    take_echo(*player, std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    wake(player->progress);
  }
  player->open = false;
  player->closed_ms = unix_ms();
  player->reader_done = true;
  player->tick.cancel();
  wake(player->progress);
}

asio::awaitable<bool> send_numbered(Player& player, std::uint16_t port, std::vector<bool>& issued) {
  std::array<std::uint8_t, PAYLOAD_BYTES> payload{};
  const auto who = boost::endian::native_to_big(static_cast<std::uint32_t>(player.index));
  const auto number = boost::endian::native_to_big(static_cast<std::uint32_t>(issued.size()));
  std::memcpy(payload.data(), &who, 4);
  std::memcpy(payload.data() + 4, &number, 4);
  issued.push_back(false);
  const auto frame = protocol::encode_frame(port, payload);
  auto [ec, n] = co_await player.ws->async_write(asio::buffer(*frame), net::as_result);
  if (ec) co_return false;
  ++player.sent;
  co_return true;
}

// Connects and greets; false when the player will not play (refused, or failed).
asio::awaitable<bool> join(Game& game, Player& player) {
  auto dialling = shim::dial(game.options.url, game.dial);
  auto dialled = co_await std::move(dialling);
  if (!dialled) {
    player.error = fmt::format("{:#}", dialled.error());
    co_return false;
  }
  player.ws.emplace(std::move(*dialled));
  const auto& socket = player.ws->next_layer().next_layer();
  boost::system::error_code ec;
  player.local = fmt::format("{}", socket.local_endpoint(ec));
  const protocol::ClientHello hello{protocol::HANDSHAKE_VERSION, game.options.host,
                                    game.options.login_port, game.options.world_port};
  auto reply = co_await shim::greet(*player.ws, hello);
  if (!reply) {
    player.error = fmt::format("{:#}", reply.error());
    co_return false;
  }
  if (!reply->ok) {
    player.refused = reply->error.value_or("no reason given");
    co_return false;
  }
  player.login_port = reply->login_port.value_or(game.options.login_port);
  player.world_port = reply->world_port.value_or(game.options.world_port.value_or(0));
  co_return true;
}

// Plays until the stop or the end of the connection, then lets the echoes in flight come back
// and closes.
asio::awaitable<void> play(Game& game, std::shared_ptr<Player> player) {
  const auto interval = std::chrono::milliseconds(game.options.interval_ms);
  auto next = net::Clock::now();
  while (!game.stopping && player->open) {
    if (!co_await send_numbered(*player, player->login_port, player->login_back)) break;
    if (!co_await send_numbered(*player, player->world_port, player->world_back)) break;
    next += interval;
    // Behind by more than a tick (a loaded machine): carry on from now rather than in a burst.
    if (next < net::Clock::now() - interval) next = net::Clock::now();
    player->tick.expires_at(next);
    co_await player->tick.async_wait(net::as_result);
  }
  const auto grace_ends = net::Clock::now() + ECHO_GRACE;
  while (player->open && player->received < player->sent && net::Clock::now() < grace_ends) {
    co_await wait_on(player->progress, grace_ends);
  }
  if (player->open) {
    player->closing = true;
    auto closing = player->ws->async_close(websocket::close_code::normal, net::as_result);
    co_await net::within(CLOSE_LIMIT, std::move(closing));
  }
  const auto close_ends = net::Clock::now() + CLOSE_LIMIT;
  while (!player->reader_done && net::Clock::now() < close_ends) {
    co_await wait_on(player->progress, close_ends);
  }
}

asio::awaitable<void> run_player(Game& game, std::shared_ptr<Player> player) {
  co_await play(game, player);
  if (--game.running == 0) wake(game.all_ended);
}

json::value optional_value(const auto& value) {
  if (!value) return nullptr;
  return json::value_from(*value);
}

std::string report_of(const Game& game) {
  std::vector<std::string> lines;
  std::uint64_t sent = 0, received = 0, errors = 0;
  int joined = 0, refused = 0;
  for (const auto& player : game.players) {
    const json::object entry{
        {"player", player->index},
        {"local", optional_value(player->local)},
        {"refused", optional_value(player->refused)},
        {"error", optional_value(player->error)},
        {"sent", player->sent},
        {"received", player->received},
        {"lost", player->sent - player->received},
        {"errors", player->errors},
        {"close_code", optional_value(player->close_code)},
        {"last_received_ms", optional_value(player->last_received_ms)},
        {"closed_ms", optional_value(player->closed_ms)},
    };
    lines.push_back(json::serialize(entry));
    sent += player->sent;
    received += player->received;
    errors += player->errors;
    joined += player->joined ? 1 : 0;
    refused += player->refused ? 1 : 0;
  }
  const auto failed = static_cast<int>(game.players.size()) - joined - refused;
  const json::object totals{{"players", game.players.size()},
                            {"connected", joined},
                            {"refused", refused},
                            {"failed", failed},
                            {"sent", sent},
                            {"received", received},
                            {"lost", sent - received},
                            {"errors", errors}};
  return fmt::format("{{\"players\": [\n  {}\n],\n\"totals\": {}}}\n", fmt::join(lines, ",\n  "),
                     json::serialize(totals));
}

// Players join one after another, so that a bridge's per-address limit meets them in order.
asio::awaitable<void> start_players(Game& game) {
  const auto executor = co_await asio::this_coro::executor;
  int connected = 0, refused = 0, failed = 0;
  for (int i = 0; i < game.options.players && !game.stopping; ++i) {
    auto player = std::make_shared<Player>(executor, i);
    game.players.push_back(player);
    auto joining = join(game, *player);
    const auto joined = co_await net::within(CONNECT_LIMIT, std::move(joining));
    if (!joined) player->error = fmt::format("not connected within {} s", CONNECT_LIMIT.count());
    if (!joined || !*joined) {
      ++(player->refused ? refused : failed);
      player->ws.reset();
      continue;
    }
    ++connected;
    player->joined = true;
    player->open = true;
    player->reader_done = false;
    ++game.running;
    asio::co_spawn(executor, read_echoes(player), asio::detached);
    asio::co_spawn(executor, run_player(game, player), asio::detached);
  }
  fmt::print("ready {} refused {} failed {}\n", connected, refused, failed);
  std::fflush(stdout);
  while (game.running > 0) co_await wait_on(game.all_ended, net::Clock::time_point::max());
}

int run_play(PlayOptions options) {
  asio::io_context context(1);
  Game game(context.get_executor());
  game.options = std::move(options);
  if (game.options.ca_file) {
    auto tls = net::make_client_context(game.options.ca_file);
    if (!tls) {
      fmt::print(stderr, "Error: {:#}\n", tls.error());
      return 1;
    }
    game.dial.tls = std::move(*tls);
  }
  if (game.options.source) {
    boost::system::error_code ec;
    game.dial.source = asio::ip::make_address(*game.options.source, ec);
    if (ec) {
      fmt::print(stderr, "Error: --source {:?} is no IP address\n", *game.options.source);
      return 2;
    }
  }
  if (auto url = shim::parse_bridge_url(game.options.url); !url) {
    fmt::print(stderr, "Error: {:#}\n", url.error());
    return 2;
  }

  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&game](const boost::system::error_code& ec, int) {
    if (!ec) game.stop();
  });
  bool finished = false;
  asio::co_spawn(context, start_players(game), [&](const std::exception_ptr& failure) {
    finished = failure == nullptr;
    // A connection whose close went unanswered may still have a read pending.
    context.stop();
  });
  context.run();
  if (!finished) {
    fmt::print(stderr, "Error: the players stopped unexpectedly\n");
    return 1;
  }

  const std::string report = report_of(game);
  if (!game.options.report) {
    fmt::print("{}", report);
    return 0;
  }
  std::FILE* file = std::fopen(game.options.report->c_str(), "w");
  if (file == nullptr || std::fputs(report.c_str(), file) < 0 || std::fclose(file) != 0) {
    fmt::print(stderr, "Error: write the report to {}: {}\n", *game.options.report,
               std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app("Game clients and a game server, for end-to-end runs of a bridge deployment",
               "tavrik-players");
  app.require_subcommand(1);

  std::vector<std::string> listen;
  auto* echo = app.add_subcommand("echo", "A UDP echo on each address, until SIGINT or SIGTERM");
  echo->add_option("--listen", listen, "ADDRESS:PORT to echo on (repeatable)")->required();

  PlayOptions options;
  auto* play = app.add_subcommand(
      "play", "Players sending numbered datagrams through a bridge and counting the echoes");
  play->add_option("--url", options.url, "The bridge: ws://HOST:PORT/ or wss://HOST:PORT/")
      ->required();
  play->add_option("--ca-file", options.ca_file, "Trust the authorities in this PEM file");
  play->add_option("--source", options.source, "Connect from this local address");
  play->add_option("--players", options.players, "Number of players")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  play->add_option("--host", options.host, "The game server the handshake names")->required();
  play->add_option("--login-port", options.login_port, "Its login port")
      ->check(CLI::Range(1, 65535))
      ->required();
  play->add_option("--world-port", options.world_port, "Its world port (else the bridge's)")
      ->check(CLI::Range(1, 65535));
  play->add_option("--interval-ms", options.interval_ms, "Milliseconds between two sends")
      ->check(CLI::Range(1, 60000))
      ->capture_default_str();
  play->add_option("--report", options.report, "Write the JSON report here (else stdout)");
  CLI11_PARSE(app, argc, argv);

  if (*echo) return run_echo(listen);
  return run_play(std::move(options));
}
