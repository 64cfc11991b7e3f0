/*
 * Opens a WebSocket connection to a bridge and exchanges the greeting that must come before any
 * relaying. connect_to_bridge runs dial_and_greet under one time limit; that turns the
 * configuration into DialOptions, calls the URL form of dial, then greet. Both dial overloads end
 * in open_on, which takes a connected TCP socket through optional TLS and the WebSocket upgrade.
 * Each stage returns a Result and the first failure ends the sequence, with context added on the
 * way out, so a caller gets either an open stream or one error.
 */
#include "shim/client.hpp"

#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <optional>
#include <utility>

#include "log.hpp"
#include "net/tls_client.hpp"

namespace tavrik_wsbridge::shim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint16_t WS_PORT = 80;
constexpr std::uint16_t WSS_PORT = 443;

// parse_bridge_url fills in a missing port from here and host_header leaves out a port equal to
// it, so the two agree on what a scheme's default is.
std::uint16_t default_port(bool secure) {
  return secure ? WSS_PORT : WS_PORT;
}

// The host with an IPv6 address in its brackets again (RFC 7230 5.4): an IPv6 address is the
// only host with a colon.
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
}

}  // namespace

Result<BridgeUrl> parse_bridge_url(std::string_view url) {
  BridgeUrl parsed;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    parsed.secure = true;
    rest = url.substr(std::string_view("wss://").size());
  } else if (url.starts_with("ws://")) {
    rest = url.substr(std::string_view("ws://").size());
  } else {
    return error::fail("unsupported bridge URL {:?}: only ws:// and wss:// URLs are supported",
                       log::redacted_url(url));
  }
  parsed.port = default_port(parsed.secure);
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    parsed.target = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  std::string_view port_text;
  // Brackets are handled apart because the colons inside them belong to the address. After the
  // closing bracket only nothing or ":port" may follow.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos)
      return error::fail("invalid bridge URL {:?}", log::redacted_url(url));
    parsed.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':'))
        return error::fail("invalid bridge URL {:?}", log::redacted_url(url));
      port_text = rest.substr(1);
    }
  } else {
    // With no colon the position is npos, so substr takes the whole text as the host and port_text
    // stays empty.
    const auto colon = rest.rfind(':');
    parsed.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (parsed.host.empty())
    return error::fail("invalid bridge URL {:?}: no host", log::redacted_url(url));
  // An empty port_text means either no port at all, which keeps the default, or a bare trailing
  // colon, as in "host:", which is refused. The ends_with test tells them apart.
  if (!port_text.empty() || rest.ends_with(':')) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first character that is no digit, so the end pointer must be checked
    // as well: "80x" parses as 80 but leaves the "x" over. The value is held in a wider type so
    // that 70000 is refused here instead of wrapping in the cast below.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535 ||
        port_text.empty()) {
      return error::fail("invalid bridge URL {:?}: bad port", log::redacted_url(url));
    }
    parsed.port = static_cast<std::uint16_t>(value);
  }
  return parsed;
}

std::string host_header(const BridgeUrl& url) {
  const std::string host = bracketed(url.host);
  return url.port == default_port(url.secure) ? host : fmt::format("{}:{}", host, url.port);
}

namespace {

// The upgrade on a connected stream (TLS done, when there is TLS).
asio::awaitable<Result<void>> upgrade(WsClient& ws, const BridgeUrl& where,
                                      const std::optional<std::string>& token) {
  // Keeps each message in a single WebSocket frame; Beast would otherwise split larger ones.
  ws.auto_fragment(false);
  if (token) {
    // The decorator is stored in the stream and called when the handshake builds its request, so
    // it must be set before async_handshake and owns its copy of the header value.
    ws.set_option(websocket::stream_base::decorator(
        [bearer = fmt::format("Bearer {}", *token)](websocket::request_type& request) {
          request.set(beast::http::field::authorization, bearer);
        }));
  }
  // The hint below is given for plain connections only. It compares the error's category, not one
  // code, because bytes that are not HTTP can trip the parser in several ways.
  if (auto [ec] = co_await ws.async_handshake(host_header(where), where.target, net::as_result);
      ec) {
    // A bridge that speaks TLS hangs up on a plain request, or answers it with a TLS alert.
    if (!where.secure &&
        (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset ||
         ec.category() ==
             beast::http::make_error_code(beast::http::error::end_of_stream).category())) {
      co_return std::unexpected(
          Error(fmt::format("{} (no HTTP answer: if the bridge speaks TLS, use a wss:// URL)",
                            net::error_of(ec)))
              .context("websocket handshake"));
    }
    co_return std::unexpected(net::error_of(ec).context("websocket handshake"));
  }
  // A close the client starts gets a bounded answer. Set once open: the option also times
  // the upgrade, which its callers bound themselves.
  net::bound_own_close(ws);
  co_return Result<void>{};
}

// The stream over a connected socket: TLS first when `options` ask for it, then the upgrade.
// `where` names the bridge: its host (what its certificate must be issued for), port and
// target.
asio::awaitable<Result<WsClient>> open_on(net::TcpSocket socket, const BridgeUrl& where,
                                          const DialOptions& options) {
  // Every datagram is one small message: Nagle's algorithm would hold one back behind the
  // bridge's delayed acknowledgement of the one before.
  boost::system::error_code nodelay_ec;
  // The error code is taken only to keep a failure from throwing; the connection goes on without
  // the option.
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  WsClient ws =
      options.tls ? WsClient(std::move(socket), options.tls) : WsClient(std::move(socket));
  if (net::TlsClientStream* tls = ws.next_layer().tls()) {
    const auto failed = [&where](Error error) {
      return std::unexpected(std::move(error).context(
          fmt::format("TLS handshake with {}:{}", bracketed(where.host), where.port)));
    };
    // The expected name has to be in place before the handshake, since the certificate is verified
    // during it.
    if (auto expected = net::expect_peer(tls->native_handle(), where.host); !expected) {
      co_return failed(std::move(expected.error()));
    }
    if (auto [ec] = co_await tls->async_handshake(net::TlsClientStream::client, net::as_result);
        ec) {
      co_return failed(net::handshake_failure(tls->native_handle(), ec));
    }
  }
  if (auto upgraded = co_await upgrade(ws, where, options.bearer_token); !upgraded) {
    co_return std::unexpected(upgraded.error());
  }
  co_return std::move(ws);
}

// Whether a socket bound to `source` can connect to `remote`.
bool same_family(const asio::ip::address& source, const asio::ip::address& remote) {
  return source.is_v4() == remote.is_v4();
}

// Opens `socket` for `remote`'s protocol and, when a source address is given, binds it there
// with a port of the system's choosing. Left closed otherwise: connecting opens it.
Result<void> open_from(net::TcpSocket& socket, const tcp::endpoint& remote,
                       const std::optional<asio::ip::address>& source) {
  if (!source) return {};
  boost::system::error_code ec;
  socket.open(remote.protocol(), ec);
  // Skipped when open failed, so `ec` still holds the first error. The socket has the remote's
  // protocol, which is why callers compare families before coming here.
  if (!ec) socket.bind(tcp::endpoint(*source, 0), ec);
  if (ec) {
    return std::unexpected(net::error_of(ec).context(
        fmt::format("bind to the source address {}", source->to_string())));
  }
  return {};
}

}  // namespace

// The arguments are taken by value because the coroutine keeps using them after it suspends.
// Unlike the URL overload, this one makes no TLS context: a null `options.tls` means a plain
// connection.
asio::awaitable<Result<WsClient>> dial(tcp::endpoint address, std::string host, std::string target,
                                       DialOptions options) {
  net::TcpSocket socket(co_await asio::this_coro::executor);
  if (options.source && !same_family(*options.source, address.address())) {
    co_return std::unexpected(Error(fmt::format("the source address {} is of another family",
                                                options.source->to_string()))
                                  .context(fmt::format("connect to {}", address)));
  }
  if (auto opened = open_from(socket, address, options.source); !opened) {
    co_return std::unexpected(
        std::move(opened.error()).context(fmt::format("connect to {}", address)));
  }
  if (auto [ec] = co_await socket.async_connect(address, net::as_result); ec) {
    co_return std::unexpected(net::error_of(ec).context(fmt::format("connect to {}", address)));
  }
  const BridgeUrl where{options.tls != nullptr, std::move(host), address.port(), std::move(target)};
  // Awaited here rather than handed back: open_on holds references to `where` and `options`, which
  // live in this coroutine's frame.
  co_return co_await open_on(std::move(socket), where, options);
}

// `url_text` is a view that is still read after suspensions, for error messages, so the caller
// must keep the text alive until the awaitable finishes.
asio::awaitable<Result<WsClient>> dial(std::string_view url_text, DialOptions options) {
  auto url = parse_bridge_url(url_text);
  if (!url) co_return std::unexpected(url.error());
  if (!url->secure && options.tls) {
    co_return error::fail("TLS settings given for the ws:// bridge URL {:?}",
                          log::redacted_url(url_text));
  }
  if (url->secure && !options.tls) {
    auto system_store = net::make_client_context(std::nullopt);
    if (!system_store) co_return std::unexpected(system_store.error());
    options.tls = std::move(*system_store);
  }
  const auto executor = co_await asio::this_coro::executor;
  net::TcpResolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(url->host, std::to_string(url->port), net::as_result);
  if (resolve_ec) {
    co_return std::unexpected(
        net::error_of(resolve_ec).context(fmt::format("resolve bridge host {}", url->host)));
  }
  net::TcpSocket socket(executor);
  // Holds the error of the latest failed attempt; when no address works, that is the one reported.
  std::optional<Error> failure;
  for (const auto& entry : endpoints) {
    // A name with addresses of both families ("localhost") is reached from a source address
    // through the addresses of its family alone.
    if (options.source && !same_family(*options.source, entry.endpoint().address())) continue;
    boost::system::error_code ignored;
    // One socket serves every attempt. It must be closed first, because open_from cannot open a
    // socket that is already open; on the first pass this does nothing.
    socket.close(ignored);
    if (auto opened = open_from(socket, entry.endpoint(), options.source); !opened) {
      failure = std::move(opened.error());
      continue;
    }
    auto [connect_ec] = co_await socket.async_connect(entry.endpoint(), net::as_result);
    if (!connect_ec) {
      failure.reset();
      break;
    }
    failure = net::error_of(connect_ec);
  }
  // No error and a closed socket mean that no address was tried, for instance because the source
  // address's family ruled out every one.
  if (!failure && !socket.is_open()) {
    failure = options.source ? Error(fmt::format("{} has no address in the family of the source "
                                                 "address {}",
                                                 url->host, options.source->to_string()))
                             : net::error_of(asio::error::host_not_found);
  }
  if (failure) {
    co_return std::unexpected(
        std::move(*failure).context(fmt::format("connect to {}", log::redacted_url(url_text))));
  }
  co_return co_await open_on(std::move(socket), *url, options);
}

// A refusal is a successful result here; the caller must look at the reply's `ok`. `ws` and
// `hello` are references and must outlive the awaitable.
asio::awaitable<Result<protocol::ServerHello>> greet(WsClient& ws,
                                                     const protocol::ClientHello& hello) {
  auto json = hello.to_json();
  if (!json) co_return std::unexpected(json.error());
  // The greeting is JSON and travels as a text message; the mode stays in force for later writes
  // until it is changed below.
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(*json), net::as_result); ec) {
    co_return std::unexpected(net::error_of(ec).context("send handshake"));
  }
  beast::flat_buffer buffer;
  auto [read_ec, n] = co_await ws.async_read(buffer, net::as_result);
  if (read_ec == websocket::error::closed || read_ec == asio::error::eof) {
    co_return error::fail("bridge closed the connection before replying to the handshake");
  }
  if (read_ec) co_return std::unexpected(net::error_of(read_ec).context("read handshake reply"));
  if (!ws.got_text()) {
    co_return error::fail("bridge replied to the handshake with a binary message");
  }
  const auto data = buffer.data();
  // A flat_buffer keeps the message in one contiguous block, so it can be parsed through a view
  // without copying.
  auto reply = protocol::ServerHello::from_json(
      std::string_view(static_cast<const char*>(data.data()), data.size()));
  // The parser's message may quote what the bridge sent; it reaches the shim's log.
  if (!reply) {
    co_return error::fail("parse handshake reply: {}",
                          log::printable(fmt::format("{:#}", reply.error())));
  }
  ws.binary(true);
  co_return std::move(*reply);
}

protocol::ClientHello hello_for(const Config& config) {
  // The values are positional and must stay in the order ClientHello takes them.
  return {protocol::HANDSHAKE_VERSION, config.upstream_host, config.ace_login_port,
          config.ace_world_port};
}

namespace {

// Takes its own copy of the configuration, so it does not depend on the caller's object while
// suspended.
asio::awaitable<Result<WsClient>> dial_and_greet(Config config) {
  DialOptions options;
  options.bearer_token = config.token;
  if (config.ca_file) {
    auto context = net::make_client_context(config.ca_file);
    if (!context) co_return std::unexpected(context.error());
    options.tls = std::move(*context);
  }
  auto ws = co_await dial(config.bridge_url, options);
  if (!ws) co_return ws;
  auto reply = co_await greet(*ws, hello_for(config));
  if (!reply) co_return std::unexpected(reply.error());
  // Text the bridge chose is escaped before it reaches a log line or an error.
  if (!reply->ok) {
    co_return error::fail("bridge refused the handshake: {}",
                          log::printable(reply->error.value_or("no reason given")));
  }
  // What the reply leaves out is filled in for the log: "?" for the address and the requested
  // ports for the ports.
  log::shim().info("bridge {} relays to {} ({}:{} login, :{} world)",
                   log::redacted_url(config.bridge_url), config.upstream_host,
                   log::printable(reply->ip.value_or("?")),
                   reply->login_port.value_or(config.ace_login_port),
                   reply->world_port.value_or(config.ace_world_port));
  co_return ws;
}

}  // namespace

asio::awaitable<Result<WsClient>> connect_to_bridge(const Config& config,
                                                    std::chrono::seconds limit) {
  // The limit covers name lookup, connecting, TLS, upgrade and greeting together, so the message
  // below appears whichever of them was slow. An empty `done` means time ran out; otherwise it
  // holds the inner Result, which may itself be an error.
  auto done = co_await net::within(limit, dial_and_greet(config));
  if (!done) {
    co_return error::fail("no handshake reply from {} within {} s",
                          log::redacted_url(config.bridge_url), limit.count());
  }
  co_return std::move(*done);
}

}  // namespace tavrik_wsbridge::shim
