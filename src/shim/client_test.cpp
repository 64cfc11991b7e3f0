#include "shim/client.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <catch2/catch.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_check.hpp"
#include "log.hpp"
#include "net/async.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::shim {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST_CASE("shim::tests::bridge_url_and_host_header") {
  struct Case {
    std::string url;
    bool secure;
    std::string host;
    std::uint16_t port;
    std::string target;
    std::string host_header;
  };
  for (const auto& c : std::vector<Case>{
           {"ws://1.2.3.4:8080/", false, "1.2.3.4", 8080, "/", "1.2.3.4:8080"},
           {"ws://bridge.example", false, "bridge.example", 80, "/", "bridge.example"},
           {"ws://bridge.example:80/relay?x=1", false, "bridge.example", 80, "/relay?x=1",
            "bridge.example"},
           // An IPv6 address keeps its brackets in the header (RFC 7230, 5.4).
           {"ws://[::1]:9000/", false, "::1", 9000, "/", "[::1]:9000"},
           {"ws://[2001:db8::7]/", false, "2001:db8::7", 80, "/", "[2001:db8::7]"},
           // Each scheme leaves out its own default port, and only its own.
           {"ws://bridge.example:443/", false, "bridge.example", 443, "/", "bridge.example:443"},
           {"wss://bridge.example", true, "bridge.example", 443, "/", "bridge.example"},
           {"wss://bridge.example:443/relay", true, "bridge.example", 443, "/relay",
            "bridge.example"},
           {"wss://bridge.example:80/", true, "bridge.example", 80, "/", "bridge.example:80"},
           {"wss://1.2.3.4:8443/", true, "1.2.3.4", 8443, "/", "1.2.3.4:8443"},
           {"wss://[::1]/", true, "::1", 443, "/", "[::1]"},
           {"wss://[2001:db8::7]:8443/x", true, "2001:db8::7", 8443, "/x", "[2001:db8::7]:8443"},
       }) {
    INFO(c.url);
    const auto url = parse_bridge_url(c.url);
    REQUIRE(url);
    CHECK(url->secure == c.secure);
    CHECK(url->host == c.host);
    CHECK(url->port == c.port);
    CHECK(url->target == c.target);
    CHECK(host_header(*url) == c.host_header);
  }
  struct Bad {
    std::string url;
    std::string error;
  };
  for (const auto& c : std::vector<Bad>{
           {"http://x/",
            R"(unsupported bridge URL "http://x/": only ws:// and wss:// URLs are supported)"},
           {"https://x/",
            R"(unsupported bridge URL "https://x/": only ws:// and wss:// URLs are supported)"},
           {"ws:/x/",
            R"(unsupported bridge URL "ws:/x/": only ws:// and wss:// URLs are supported)"},
           {"ws://", R"(invalid bridge URL "ws://": no host)"},
           {"wss://", R"(invalid bridge URL "wss://": no host)"},
           {"wss://:443/", R"(invalid bridge URL "wss://:443/": no host)"},
           {"ws://[::1", R"(invalid bridge URL "ws://[::1")"},
           {"ws://x:99999/", R"(invalid bridge URL "ws://x:99999/": bad port)"},
           {"wss://x:99999/", R"(invalid bridge URL "wss://x:99999/": bad port)"},
           {"ws://x:/", R"(invalid bridge URL "ws://x:/": bad port)"},
           {"ws://[::1]x/", R"(invalid bridge URL "ws://[::1]x/")"},
       }) {
    INFO(c.url);
    const auto url = parse_bridge_url(c.url);
    REQUIRE_FALSE(url);
    CHECK(fmt::format("{:#}", url.error()) == c.error);
  }
}

// Takes one connection on `acceptor`, notes the address it came from and upgrades it, then
// holds it until the check ends.
asio::awaitable<void> upgrade_one(net::TcpAcceptor& acceptor,
                                  std::shared_ptr<std::optional<tcp::endpoint>> seen_from) {
  auto [accept_ec, socket] = co_await acceptor.async_accept(net::as_result);
  if (accept_ec) co_return;
  boost::system::error_code ec;
  *seen_from = socket.remote_endpoint(ec);
  boost::beast::websocket::stream<net::TcpSocket> ws(std::move(socket));
  if (auto [upgrade_ec] = co_await ws.async_accept(net::as_result); upgrade_ec) co_return;
  boost::beast::flat_buffer buffer;
  co_await ws.async_read(buffer, net::as_result);
}

// A client that names its source address is seen by the bridge coming from there, through
// either way of dialling; one whose source cannot reach the bridge's address fails before
// connecting, saying why.
asio::awaitable<Result<void>> dial_connects_from_the_source_address() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  net::TcpAcceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  const auto url = fmt::format("ws://127.0.0.1:{}/", port);

  struct Case {
    bool by_url;
    std::optional<std::string> source;
    std::string seen;  // the peer's address as the server saw it, or the dial's error
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, "127.0.0.1"},
      {false, "127.0.0.2", "127.0.0.2"},
      {true, "127.0.0.3", "127.0.0.3"},
      {false, "::1",
       fmt::format("connect to 127.0.0.1:{}: the source address ::1 is of another family", port)},
      {true, "::1",
       fmt::format("connect to {}: 127.0.0.1 has no address in the family of the source address "
                   "::1",
                   url)},
  };
  for (const auto& c : cases) {
    INFO((c.by_url ? "by URL" : "by address") << ", source " << c.source.value_or("none"));
    const auto seen_from = std::make_shared<std::optional<tcp::endpoint>>();
    asio::co_spawn(executor, upgrade_one(acceptor, seen_from), asio::detached);
    DialOptions options;
    if (c.source) options.source = asio::ip::make_address(*c.source);
    auto dialling =
        c.by_url ? dial(url, options) : dial(acceptor.local_endpoint(), "127.0.0.1", "/", options);
    auto ws = co_await std::move(dialling);
    if (!ws) {
      CHECK(fmt::format("{:#}", ws.error()) == c.seen);
      // Nothing connected: this case's server stops waiting, the next case starts its own.
      acceptor.cancel();
      continue;
    }
    REQUIRE(seen_from->has_value());
    CHECK((*seen_from)->address().to_string() == c.seen);
    // What the tools report as the player's own address is the one the server saw.
    CHECK(ws->next_layer().next_layer().local_endpoint() == **seen_from);
  }
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("shim::tests::dial_connects_from_the_source_address",
                   dial_connects_from_the_source_address)

// Takes one connection, reads its hello and answers with `reply` as a text message, then waits
// for the client to go.
asio::awaitable<void> answer_one(net::TcpAcceptor& acceptor, std::string reply) {
  auto [accept_ec, socket] = co_await acceptor.async_accept(net::as_result);
  if (accept_ec) co_return;
  boost::beast::websocket::stream<net::TcpSocket> ws(std::move(socket));
  if (auto [upgrade_ec] = co_await ws.async_accept(net::as_result); upgrade_ec) co_return;
  boost::beast::flat_buffer buffer;
  if (auto [read_ec, n] = co_await ws.async_read(buffer, net::as_result); read_ec) co_return;
  ws.text(true);
  if (auto [write_ec, n] = co_await ws.async_write(asio::buffer(reply), net::as_result); write_ec) {
    co_return;
  }
  co_await ws.async_read(buffer, net::as_result);
}

// Whatever a bridge puts in its reply (a refusal's reason, the address it relays to, a string
// where a number belongs) reaches the shim's log and errors with its control characters
// escaped: a hostile bridge cannot forge log lines or drive the operator's terminal.
asio::awaitable<Result<void>> text_the_bridge_chose_is_escaped() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  net::TcpAcceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Config config;
  config.bridge_url = fmt::format("ws://127.0.0.1:{}/", acceptor.local_endpoint().port());
  config.upstream_host = "ace.example";
  config.ace_login_port = 9000;
  config.ace_world_port = 9001;

  struct Case {
    std::string reply;
    std::string error;  // empty: accepted, and `logged` is in the log
    std::string logged;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"ok":false,"error":"full\n2026-12-17 [info] forged\u001b[2J"})",
       R"(bridge refused the handshake: full\n2026-12-17 [info] forged\x1b[2J)", ""},
      {R"({"v":1,"ok":true,"ip":"1.2.3.4\r\nforged","login_port":9000,"world_port":9001})", "",
       R"(relays to ace.example (1.2.3.4\r\nforged:9000 login, :9001 world))"},
      {R"({"v":1,"ok":true,"login_port":"9000\u007f"})",
       R"(parse handshake reply: invalid type: string "9000\x7f", expected u16)", ""},
  };
  for (const auto& c : cases) {
    INFO(c.reply);
    asio::co_spawn(executor, answer_one(acceptor, c.reply), asio::detached);
    auto ws = co_await connect_to_bridge(config, std::chrono::seconds(30));
    if (c.error.empty()) {
      REQUIRE(ws);
      CHECK(log::capture::peek().find(c.logged) != std::string::npos);
      continue;
    }
    REQUIRE_FALSE(ws);
    const auto error = fmt::format("{:#}", ws.error());
    CHECK(error.starts_with(c.error));
    CHECK(std::ranges::none_of(
        error, [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; }));
  }
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("shim::tests::text_the_bridge_chose_is_escaped",
                   text_the_bridge_chose_is_escaped)

// Takes one connection and notes the Authorization header of its upgrade request; with
// `hang_up`, closes it instead of answering, as a wss:// bridge does to a plain request.
asio::awaitable<void> note_authorization(net::TcpAcceptor& acceptor,
                                         std::shared_ptr<std::optional<std::string>> seen,
                                         bool hang_up) {
  namespace http = boost::beast::http;
  auto [accept_ec, socket] = co_await acceptor.async_accept(net::as_result);
  if (accept_ec) co_return;
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  if (auto [read_ec, n] = co_await http::async_read(socket, buffer, request, net::as_result);
      read_ec) {
    co_return;
  }
  if (const auto found = request.find(http::field::authorization); found != request.end()) {
    *seen = std::string(found->value());
  }
  if (hang_up) co_return;
  boost::beast::websocket::stream<net::TcpSocket> ws(std::move(socket));
  if (auto [upgrade_ec] = co_await ws.async_accept(request, net::as_result); upgrade_ec) co_return;
  co_await ws.async_read(buffer, net::as_result);
}

// A connect token goes in the upgrade's Authorization header and nowhere else; a URL is shown
// with its token redacted; a bridge that hangs up on the upgrade gets the hint a newcomer
// needs (it may speak TLS).
asio::awaitable<Result<void>> dial_carries_the_token_and_hides_it() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  net::TcpAcceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto url = fmt::format("ws://127.0.0.1:{}/", acceptor.local_endpoint().port());
  for (const auto& token : std::vector<std::optional<std::string>>{"eyJhbGciOi.eyJob3N0.sig", {}}) {
    INFO(token.value_or("no token"));
    const auto seen = std::make_shared<std::optional<std::string>>();
    asio::co_spawn(executor, note_authorization(acceptor, seen, false), asio::detached);
    DialOptions options;
    options.bearer_token = token;
    auto ws = co_await dial(url, options);
    if (!ws) co_return std::unexpected(ws.error());
    CHECK(*seen == (token ? std::optional(fmt::format("Bearer {}", *token)) : std::nullopt));
  }

  const auto seen = std::make_shared<std::optional<std::string>>();
  asio::co_spawn(executor, note_authorization(acceptor, seen, true), asio::detached);
  auto hung_up = co_await dial(url);
  REQUIRE_FALSE(hung_up);
  CHECK(fmt::format("{:#}", hung_up.error()) ==
        "websocket handshake: end of stream (no HTTP answer: if the bridge speaks TLS, use a "
        "wss:// URL)");

  // Port 1 of loopback refuses at once.
  auto refused = co_await dial("ws://127.0.0.1:1/?token=s3cr3t");
  REQUIRE_FALSE(refused);
  const auto error = fmt::format("{:#}", refused.error());
  CHECK(error.starts_with("connect to ws://127.0.0.1:1/?token=REDACTED: "));
  CHECK(error.find("s3cr3t") == std::string::npos);
  const auto unsupported = parse_bridge_url("http://h/?token=s3cr3t");
  REQUIRE_FALSE(unsupported);
  CHECK(fmt::format("{:#}", unsupported.error()).find("s3cr3t") == std::string::npos);
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("shim::tests::dial_carries_the_token_and_hides_it",
                   dial_carries_the_token_and_hides_it)

}  // namespace
}  // namespace tavrik_wsbridge::shim
