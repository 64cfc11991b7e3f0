/*
 * Reads the command line into a checked configuration, then relays datagrams between two local UDP
 * sockets and one WebSocket connection. Options pass from parse_command_line into a Cli, and
 * Config::from_cli fills in the derived ports. connect_to_bridge parses the URL, connects and
 * exchanges a JSON greeting within a time limit; the stream it yields is then handed to
 * run_with_sockets, which runs one coroutine per direction until the first ends. Both directions
 * share the stream, the sockets and the client address, which the UDP side records and the
 * WebSocket side sends to.
 */
#include "shim.hpp"

#include <CLI/CLI.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

// ---------------------------------------------------------------------------------------------
// Command line and configuration
// ---------------------------------------------------------------------------------------------

namespace tavrik_wsbridge::shim {
namespace {

constexpr const char* PROGRAM = "tavrik-wsshim";
constexpr const char* ABOUT =
    "UDP↔WS shim in front of an unmodified tavrik-cli. Forwards the cli's UDP traffic over "
    "WebSocket to a remote tavrik-wsbridge.";

constexpr std::uint16_t MAX_PORT = std::numeric_limits<std::uint16_t>::max();

// Runs before the parser's own integer conversion, which would take "0x10" or " 80" and read
// "010" as octal: only a plain unsigned decimal number passes, with "+" and leading zeros
// dropped. The range is left to the conversion.
CLI::Validator port_number() {
  // CLI11 takes an empty returned string as acceptance and anything else as the error text. The
  // function may also rewrite the value, which is why callers attach it with transform.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (!config::is_plain_decimal(value, false)) {
          return fmt::format("expected a decimal port number, got {:?}", value);
        }
        // "+0080" becomes "80". For "000" nothing is found, and substr would throw on npos, so
        // that case is spelled out as "0".
        const auto first = value.find_first_not_of("+0");
        value = first == std::string::npos ? "0" : value.substr(first);
        return {};
      },
      "", "PORT");
}

// An IPv4 or IPv6 address as text, nothing else: no names, brackets, port or scope.
std::optional<boost::asio::ip::address> parse_ip_literal(const std::string& text) {
  // make_address accepts an IPv6 scope such as "fe80::1%1", so a percent sign has to be refused
  // before the call.
  if (text.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

// A world port given explicitly must differ from its login port; otherwise it is login + 1.
Result<std::uint16_t> world_port(std::string_view name, std::uint16_t login,
                                 std::optional<std::uint16_t> world) {
  // The name is the option prefix, "listen" or "ace", used only to build the error text.
  if (world) {
    if (*world == login) {
      return error::fail("{0}-login-port and {0}-world-port must differ (got {1} and {2})", name,
                         login, *world);
    }
    return *world;
  }
  // Checked before adding, since the cast below would turn 65536 into 0. Login 65534 is the
  // highest that still has a default world port, 65535.
  if (login == MAX_PORT) return error::fail("{}-login-port + 1 overflows u16", name);
  return static_cast<std::uint16_t>(login + 1);
}

// Adds an optional port option; the Cli field stays empty unless the option is given.
void add_optional_port(CLI::App& app, const std::string& name, std::optional<std::uint16_t>& field,
                       const std::string& value_name, const std::string& help) {
  // The callback runs only when the option is given, which keeps "not given" distinct from a
  // default value. It holds a reference to the field, so the Cli must outlive the app. port_number
  // rewrites the text before CLI11 converts it to 16 bits.
  app.add_option_function<std::uint16_t>(
         name, [&field](const std::uint16_t& port) { field = port; }, help)
      ->type_name(value_name)
      ->transform(port_number());
}

}  // namespace

// Applies the rules that span several options, and reports the first one broken. The bridge URL is
// carried over as text; its syntax is looked at only when connect_and_greet parses it.
Result<Config> Config::from_cli(Cli cli) {
  const auto listen_ip = parse_ip_literal(cli.listen_host);
  if (!listen_ip) {
    return std::unexpected(
        Error("invalid IP address syntax")
            .context(
                fmt::format("invalid --listen-host (expected IP literal): {}", cli.listen_host)));
  }
  const auto listen_world_port = world_port("listen", cli.listen_login_port, cli.listen_world_port);
  if (!listen_world_port) return std::unexpected(listen_world_port.error());
  // The ACE ports default from the listen login port, not from the listen world port. With listen
  // login 9000 and listen world 9500, the ACE side becomes 9000 and 9001; an ACE login of 9100
  // makes its world port 9101.
  const std::uint16_t ace_login_port = cli.ace_login_port.value_or(cli.listen_login_port);
  const auto ace_world_port = world_port("ace", ace_login_port, cli.ace_world_port);
  if (!ace_world_port) return std::unexpected(ace_world_port.error());
  // Marking the option as required in make_app only binds the parser, so a Cli filled in some
  // other way can still arrive here with an empty host.
  if (cli.upstream_host.empty()) return error::fail("--upstream-host is required");

  // The strings are moved out only here, after the last check that reads them.
  return Config{
      .bridge_url = std::move(cli.bridge),
      .upstream_host = std::move(cli.upstream_host),
      .listen_ip = *listen_ip,
      .listen_login_port = cli.listen_login_port,
      .listen_world_port = *listen_world_port,
      .ace_login_port = ace_login_port,
      .ace_world_port = *ace_world_port,
  };
}

// Binds each option to a field of the given Cli by reference, so that object must stay in place
// and alive until parsing is done. Nothing is written to it until the parser runs.
std::unique_ptr<CLI::App> make_app(Cli& cli) {
  auto app = std::make_unique<CLI::App>(ABOUT, PROGRAM);
  app->set_version_flag("--version", fmt::format("{} {}", PROGRAM, config::VERSION));
  app->add_option("--bridge", cli.bridge,
                  "WebSocket URL of the upstream `tavrik-wsbridge`. Example: "
                  "`ws://1.2.3.4:8080/`")
      ->type_name("BRIDGE")
      ->required();
  app->add_option("--upstream-host", cli.upstream_host,
                  "ACE host to ask the bridge to relay to. Sent in the per-connection JSON "
                  "handshake (see `crate::handshake`). Hostname or IP literal")
      ->type_name("UPSTREAM_HOST")
      ->required();
  // capture_default_str copies the value the field holds at this moment into the help text, so
  // defaults must already be set in the Cli when make_app is called.
  app->add_option("--listen-host", cli.listen_host,
                  "Local IP address to listen on. Point `tavrik-cli`'s `--host` at this address "
                  "so it dials the shim instead of ACE directly")
      ->type_name("LISTEN_HOST")
      ->capture_default_str();
  app->add_option("--listen-login-port", cli.listen_login_port,
                  "Local UDP port that stands in for ACE's login port — i.e. the port "
                  "`tavrik-cli` will dial. The shim binds one socket here and a second on "
                  "`listen-login-port + 1` to match the `login_port` / `login_port + 1` "
                  "convention the tavrik session enforces in "
                  "`crates/tavrik-session/src/session/auth:41-44`")
      ->type_name("LISTEN_LOGIN_PORT")
      ->capture_default_str()
      ->transform(port_number());
  add_optional_port(*app, "--listen-world-port", cli.listen_world_port, "LISTEN_WORLD_PORT",
                    "Override the local world UDP port. Defaults to `listen-login-port + 1`");
  add_optional_port(
      *app, "--ace-login-port", cli.ace_login_port, "ACE_LOGIN_PORT",
      "The ACE login port the *bridge* expects to see on the wire — i.e. what gets stamped into "
      "outgoing WS frames and what the bridge will send back in inbound WS frames. Almost always "
      "equal to `--listen-login-port`; override only if ACE is on non-standard UDP ports while "
      "`tavrik-cli` is dialing the conventional ones (or vice versa). Defaults to "
      "`--listen-login-port`");
  add_optional_port(*app, "--ace-world-port", cli.ace_world_port, "ACE_WORLD_PORT",
                    "Override the ACE world port the bridge expects on the wire. Defaults to "
                    "`ace-login-port + 1`");
  return app;
}

std::expected<Cli, config::Exit> parse_command_line(std::span<const char* const> args) {
  try {
    // Declared before the app so that it is destroyed after it: the options keep references to its
    // fields.
    Cli cli;
    const auto app = make_app(cli);
    // The Exit from run_parser is handed on unchanged, so the caller decides how to print it and
    // leave.
    if (auto parsed = config::run_parser(*app, args); !parsed) {
      return std::unexpected(parsed.error());
    }
    return cli;
  } catch (const std::exception& e) {
    // Only a fault in the option definitions themselves gets here.
    return std::unexpected(config::Exit{2, "", fmt::format("{}\n", e.what())});
  }
}

}  // namespace tavrik_wsbridge::shim

// ---------------------------------------------------------------------------------------------
// End of command line and configuration
// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// Relay runtime
// ---------------------------------------------------------------------------------------------

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <exception>

#include "frame.hpp"
#include "handshake.hpp"
#include "log.hpp"

namespace tavrik_wsbridge::shim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so each call site can attach its own context to the failure.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

Error system_error(const boost::system::error_code& ec) {
  return Error(ec.message());
}

std::string render_outcome(const Result<void>& outcome) {
  if (outcome) return "Ok(())";
  return fmt::format("Err({:?})", outcome.error());
}

// Takes one datagram off `socket` if one is waiting and forwards it; false when none was.
asio::awaitable<Result<bool>> forward_one(WsStream& ws, udp::socket& socket,
                                          std::span<std::uint8_t> buffer, std::uint16_t port,
                                          const char* recv_context, ClientAddress& client) {
  udp::endpoint sender;
  boost::system::error_code ec;
  // The frame is built in place: the datagram lands behind room for the port, so relaying
  // it neither allocates nor copies. Datagrams over MAX_PACKET_BYTES arrive cut to it, as
  // the relay intends.
  const auto datagram = buffer.subspan(frame::PORT_BYTES, frame::MAX_PACKET_BYTES);
  // This is a synchronous call inside a coroutine, so the socket must already be in non-blocking
  // mode, as forward_udp_to_ws arranges. On a blocking socket an empty queue would stall the
  // thread and everything else running on it.
  const std::size_t n = socket.receive_from(asio::buffer(datagram), sender, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return false;
  if (ec) co_return std::unexpected(system_error(ec).context(recv_context));

  // Recorded before the frame leaves, so the answer to it always finds the address.
  *client = sender;
  // Here n counts only the datagram's bytes; the room for the port in front of them is not
  // included.
  auto framed = frame::encode_frame_in_place(port, buffer, n);
  if (!framed) {
    co_return std::unexpected(std::move(framed.error()).context("encode ws frame from udp"));
  }
  // The write is awaited before returning, so the caller can reuse the buffer for its next
  // datagram and no second write starts on the stream while one is pending, which Beast does not
  // allow.
  if (auto [send_ec, sent] = co_await ws.async_write(asio::buffer(*framed), nothrow); send_ec) {
    co_return std::unexpected(system_error(send_ec).context("ws send"));
  }
  log::shim().trace("udp→ws {} bytes ← {} via :{}", n, sender, port);
  co_return true;
}

}  // namespace

Result<BridgeUrl> parse_bridge_url(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) {
    return error::fail("unsupported bridge URL {:?}: only ws:// URLs are supported",
                       std::string(url));
  }
  std::string_view rest = url.substr(scheme.size());
  BridgeUrl parsed;
  // The target is cut off first, so a colon or bracket in the path cannot be taken for part of the
  // host or port.
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    parsed.target = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  std::string_view port_text;
  // An IPv6 literal contains colons itself, so the brackets mark where the address ends. After the
  // closing one, only nothing or ":port" may follow.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos)
      return error::fail("invalid bridge URL {:?}", std::string(url));
    parsed.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return error::fail("invalid bridge URL {:?}", std::string(url));
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = rest.rfind(':');
    // Without a colon, npos as the length takes the whole rest as the host.
    parsed.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (parsed.host.empty()) return error::fail("invalid bridge URL {:?}: no host", std::string(url));
  // The second test catches "host:", where a port was announced but left empty. Without it that
  // URL would pass with the default port.
  if (!port_text.empty() || rest.ends_with(':')) {
    unsigned value = 0;
    // from_chars stops at the first non-digit, so "80x" is caught by comparing the end pointer.
    // Parsing into an unsigned lets 70000 through to the range check, where a direct cast to 16
    // bits would have made it 4464.
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535 ||
        port_text.empty()) {
      return error::fail("invalid bridge URL {:?}: bad port", std::string(url));
    }
    parsed.port = static_cast<std::uint16_t>(value);
  }
  return parsed;
}

namespace {

// Resolves, connects, upgrades to WebSocket, sends the hello and waits for the reply, in that
// order. It has no time limit of its own; connect_to_bridge supplies one by racing it. The
// configuration is taken by value so that it lives in the coroutine's own frame.
asio::awaitable<Result<WsStream>> connect_and_greet(Config config) {
  auto url = parse_bridge_url(config.bridge_url);
  if (!url) co_return std::unexpected(url.error());
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(url->host, std::to_string(url->port), nothrow);
  if (resolve_ec) {
    co_return std::unexpected(
        system_error(resolve_ec).context(fmt::format("resolve bridge host {}", url->host)));
  }
  WsStream ws(executor);
  // This initial error is what gets reported if the resolver returns no endpoints and the loop
  // never runs.
  boost::system::error_code connect_ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    // async_connect opens a closed socket for the protocol of the endpoint it is given. Closing
    // after a failed attempt lets an IPv4 address be tried after an IPv6 one. On the first pass
    // there is nothing to close.
    ws.next_layer().close(ignored);
    std::tie(connect_ec) = co_await ws.next_layer().async_connect(entry.endpoint(), nothrow);
    if (!connect_ec) break;
  }
  if (connect_ec) {
    co_return std::unexpected(
        system_error(connect_ec).context(fmt::format("connect to {}", config.bridge_url)));
  }
  // Every datagram is one small message: Nagle's algorithm would hold one back behind the
  // bridge's delayed acknowledgement of the one before.
  boost::system::error_code nodelay_ec;
  ws.next_layer().set_option(tcp::no_delay(true), nodelay_ec);
  // Port 80 is the default for ws and is left out of the Host header; "bridge" on port 8080 is
  // sent as "bridge:8080".
  const std::string host_header =
      url->port == 80 ? url->host : fmt::format("{}:{}", url->host, url->port);
  if (auto [ec] = co_await ws.async_handshake(host_header, url->target, nothrow); ec) {
    co_return std::unexpected(system_error(ec).context("websocket handshake"));
  }

  const handshake::ClientHello hello{handshake::HANDSHAKE_VERSION, config.upstream_host,
                                     config.ace_login_port, config.ace_world_port};
  auto json = hello.to_json();
  if (!json) co_return std::unexpected(json.error());
  // The hello is JSON and goes out as a text message. The stream is switched to binary once the
  // reply is accepted.
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(*json), nothrow); ec) {
    co_return std::unexpected(system_error(ec).context("send handshake"));
  }
  beast::flat_buffer buffer;
  auto [read_ec, n] = co_await ws.async_read(buffer, nothrow);
  // Singled out because a peer that hangs up at this point says more to the user than the bare
  // read error would.
  if (read_ec == websocket::error::closed || read_ec == asio::error::eof) {
    co_return error::fail("bridge closed the connection before replying to the handshake");
  }
  if (read_ec) co_return std::unexpected(system_error(read_ec).context("read handshake reply"));
  if (!ws.got_text())
    co_return error::fail("bridge replied to the handshake with a binary message");
  const auto data = buffer.data();
  // A flat_buffer keeps its contents in one contiguous piece, so a single view covers the whole
  // reply.
  auto reply = handshake::ServerHello::from_json(
      std::string_view(static_cast<const char*>(data.data()), data.size()));
  if (!reply) co_return std::unexpected(std::move(reply.error()).context("parse handshake reply"));
  if (!reply->ok) {
    co_return error::fail("bridge refused the handshake: {}",
                          reply->error.value_or("no reason given"));
  }
  // Fields missing from the reply fall back to the requested values, for this log line only. The
  // relay itself goes by the ports in the configuration, not those in the reply.
  log::shim().info("bridge {} relays to {} ({}:{} login, :{} world)", config.bridge_url,
                   config.upstream_host, reply->ip.value_or("?"),
                   reply->login_port.value_or(config.ace_login_port),
                   reply->world_port.value_or(config.ace_world_port));
  ws.binary(true);
  co_return std::move(ws);
}

// Boxed for racing against a timer, which needs a default-constructible result.
asio::awaitable<std::optional<Result<WsStream>>> connect_and_greet_boxed(Config config) {
  co_return co_await connect_and_greet(std::move(config));
}

}  // namespace

asio::awaitable<Result<WsStream>> connect_to_bridge(const Config& config,
                                                    std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // One timer covers everything from name resolution to the reply, so a slow early step leaves
  // less time for the later ones.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The operator cancels whichever side loses and waits for it to finish. A failed connection
  // attempt also counts as a finish, because it returns an error value rather than throwing, so it
  // is reported at once instead of after the full limit.
  auto first = co_await (connect_and_greet_boxed(config) || timer.async_wait(nothrow));
  // Index 1 means the timer came first. The empty optional is ruled out as well, before it is
  // dereferenced below.
  if (first.index() == 1 || !std::get<0>(first)) {
    co_return error::fail("no handshake reply from {} within {} s", config.bridge_url,
                          limit.count());
  }
  co_return std::move(*std::get<0>(first));
}

// Owns the stream for the life of the relay and lends it to both halves by reference.
asio::awaitable<Result<void>> run_with_sockets(Config config, WsStream ws, UdpSocket login,
                                               UdpSocket world) {
  // Starts empty and is filled by the first datagram to arrive on either socket. There is one
  // address for both sockets, and the latest sender replaces the one before.
  const auto client = std::make_shared<std::optional<udp::endpoint>>();
  const AcePorts ports{config.ace_login_port, config.ace_world_port};
  const auto executor = co_await asio::this_coro::executor;
  ws.binary(true);
  // wait_for_one cancels the other half when the first ends, but the group completes only when
  // both have stopped, so neither can still be using the stream when this frame goes away. One
  // half only reads messages and the other only writes them, which fits Beast's limit of one
  // pending read and one pending write.
  auto [order, ws_thrown, ws_outcome, udp_thrown, udp_outcome] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, forward_ws_to_udp(ws, login, world, client, ports),
                         asio::deferred),
          asio::co_spawn(executor, forward_udp_to_ws(ws, login, world, client, ports),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  // The first entry of order is the index of the half that finished first. Only its result counts;
  // the other's usually just reflects the cancellation.
  const bool ws_half_first = order[0] == 0;
  std::exception_ptr thrown = ws_half_first ? ws_thrown : udp_thrown;
  Result<void> outcome = ws_half_first ? std::move(ws_outcome) : std::move(udp_outcome);
  // A half that threw has no outcome of its own, so the exception is turned into an error here.
  // Otherwise the default value beside it could be taken for the result.
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      outcome = error::fail("relay half failed: {}", e.what());
    }
  }
  log::shim().debug("{} half exited: {}", ws_half_first ? "ws→udp" : "udp→ws",
                    render_outcome(outcome));
  co_return outcome;
}

asio::awaitable<Result<void>> forward_udp_to_ws(WsStream& ws, UdpSocket login, UdpSocket world,
                                                ClientAddress client, AcePorts ports) {
  using namespace asio::experimental::awaitable_operators;
  // Readiness is awaited on both sockets, and datagrams are then taken without blocking, one
  // per ready socket per round: a socket that loses a race keeps its datagram queued, so
  // nothing received is ever dropped. The round's first socket alternates, so neither
  // starves the other.
  // One frame buffer per socket: the port, then room for the largest datagram.
  std::vector<std::uint8_t> login_buffer(frame::PORT_BYTES + frame::MAX_PACKET_BYTES);
  std::vector<std::uint8_t> world_buffer(frame::PORT_BYTES + frame::MAX_PACKET_BYTES);
  // forward_one relies on this to learn that a queue is empty instead of waiting inside the
  // receive.
  login->non_blocking(true);
  world->non_blocking(true);
  bool login_first = true;
  for (;;) {
    bool forwarded_any = false;
    for (int turn = 0; turn < 2; ++turn) {
      // With login_first set, turn 0 is login and turn 1 is world; with it clear, turn 0 compares
      // true with false and picks world, and turn 1 picks login. Both sockets get one turn in each
      // round.
      const bool is_login = (turn == 0) == login_first;
      auto forwarded = is_login ? co_await forward_one(ws, *login, login_buffer, ports.login,
                                                       "udp recv login", client)
                                : co_await forward_one(ws, *world, world_buffer, ports.world,
                                                       "udp recv world", client);
      if (!forwarded) co_return std::unexpected(forwarded.error());
      forwarded_any = forwarded_any || *forwarded;
    }
    login_first = !login_first;
    // As long as either socket yielded something, the next round starts straight away. Waiting
    // begins only after both were found empty.
    if (forwarded_any) continue;

    // wait_read reports readiness without taking any data, so cancelling the losing wait loses
    // nothing. A datagram that arrived since the last round completes the wait immediately.
    auto ready = co_await (login->async_wait(udp::socket::wait_read, nothrow) ||
                           world->async_wait(udp::socket::wait_read, nothrow));
    const auto [ec] = ready.index() == 0 ? std::get<0>(ready) : std::get<1>(ready);
    if (ec) {
      co_return std::unexpected(
          system_error(ec).context(ready.index() == 0 ? "udp recv login" : "udp recv world"));
    }
  }
}

// Reads one message at a time and sends its payload to the client. A close or end of stream gives
// success, yet it still ends the whole relay, since run_with_sockets stops at the first half to
// return.
asio::awaitable<Result<void>> forward_ws_to_udp(WsStream& ws, UdpSocket login, UdpSocket world,
                                                ClientAddress client, AcePorts ports) {
  auto& logger = log::shim();
  beast::flat_buffer buffer;
  for (;;) {
    // async_read appends to the buffer, so without this the next message would be decoded together
    // with the previous one.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, nothrow);
    if (ec == websocket::error::closed) {
      logger.debug("ws closed by peer");
      co_return Result<void>{};
    }
    if (ec == asio::error::eof) co_return Result<void>{};
    if (ec) co_return std::unexpected(system_error(ec).context("ws read"));
    // Pings and pongs never get here: Beast answers them inside the read.
    if (!ws.got_binary()) co_return error::fail("non-binary ws frame is not part of the protocol");

    const auto data = buffer.data();
    auto decoded =
        frame::decode_frame(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!decoded) co_return std::unexpected(std::move(decoded.error()).context("decode ws frame"));
    const std::uint16_t port = decoded->port;
    // The port in the frame is the ACE port and selects the local socket, whose own port may
    // differ. With ACE login 9100 and listen login 9000, a frame marked 9100 leaves through the
    // login socket. Config::from_cli keeps the two ACE ports distinct, so the match is
    // unambiguous.
    udp::socket* out = nullptr;
    if (port == ports.login) {
      out = login.get();
    } else if (port == ports.world) {
      out = world.get();
    } else {
      // An unknown port ends the relay with an error, unlike a frame that merely comes too early,
      // which is dropped further down.
      co_return error::fail("ws frame source port {} not on allowlist (login={}, world={})", port,
                            ports.login, ports.world);
    }
    // Copied because the other half may record a new sender while the send below is suspended; the
    // error and trace texts then still name the address actually used.
    const std::optional<udp::endpoint> destination = *client;
    if (!destination) {
      logger.warn("dropping ws frame port={} ({} bytes): no tavrik udp source seen yet", port,
                  decoded->payload.size());
      continue;
    }
    auto [send_ec, sent] =
        co_await out->async_send_to(asio::buffer(decoded->payload), *destination, nothrow);
    if (send_ec) {
      co_return std::unexpected(
          system_error(send_ec).context(fmt::format("udp send_to {} via :{}", *destination, port)));
    }
    // A datagram is sent as a unit, so a remainder could not be sent afterwards as a continuation;
    // a short count is treated as a failure.
    if (sent != decoded->payload.size()) {
      co_return error::fail("short udp write to {}: {}/{} bytes", *destination, sent,
                            decoded->payload.size());
    }
    logger.trace("ws→udp {} bytes → {} via :{}", sent, *destination, port);
  }
}

}  // namespace tavrik_wsbridge::shim
