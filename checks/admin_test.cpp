// The admin endpoints over real sockets: a scripted mix of relayed connections, refusals and a
// dropped datagram, then the exact figures read back from /metrics, /connections and
// /api/stats, while connections are open and after one has ended.
#include "bridge/ops/admin.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <catch2/catch.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "async_check.hpp"
#include "bridge/ws/listener.hpp"
#include "bridge_fixture.hpp"
#include "exposition.hpp"
#include "http_client.hpp"
#include "smoke_test.hpp"

namespace tavrik_wsbridge::bridge {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace bridge_fixture;
using checks::RecordingEvents;
using Kind = RecordingEvents::Kind;
using tcp = asio::ip::tcp;
using net::as_result;

// Each sample line of an exposition, "name{labels}" → value.
std::map<std::string, std::string, std::less<>> samples_of(std::string_view exposition) {
  const auto samples = checks::exposed_samples(exposition);
  return {samples.begin(), samples.end()};
}

// A bridge with its admin listener, both on loopback.
struct Observed {
  smoke_test::BridgeUnderTest bridge;
  tcp::endpoint admin;
  std::shared_ptr<DrainState> drain;
};

asio::awaitable<Result<Observed>> start_observed_bridge() {
  const auto metrics = std::make_shared<Metrics>();
  // Named first: g++ 12 copies a temporary made inside a co_await expression bit for bit,
  // which breaks the inline buffer of the configuration's short strings.
  Config config;
  auto bridge = co_await smoke_test::start_bridge(std::move(config), nullptr, metrics);
  if (!bridge) co_return std::unexpected(bridge.error());
  auto runtime_executor = co_await asio::this_coro::executor;
  auto& runtime = static_cast<asio::io_context&>(runtime_executor.context());
  auto listener = bind_listener(runtime, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!listener) co_return std::unexpected(listener.error());
  const auto admin = listener->local_endpoint();
  const auto drain = std::make_shared<DrainState>();
  asio::co_spawn(
      runtime_executor,
      admin_loop(std::move(*listener), Admin{metrics, bridge->services.connections, drain}),
      asio::detached);
  co_return Observed{std::move(*bridge), admin, drain};
}

// Sends `count` datagrams to `port` and reads their echoes.
asio::awaitable<void> relay_some(shim::WsClient& ws, std::uint16_t port, std::size_t count,
                                 std::string_view payload) {
  const auto frame = make_frame(port, bytes_of(payload));
  for (std::size_t i = 0; i < count; ++i) {
    co_await ws.async_write(asio::buffer(frame), as_result);
    auto echo = co_await next_message(ws);
    REQUIRE(echo);
    REQUIRE_FALSE(echo->ended());
  }
}

asio::awaitable<Result<void>> admin_endpoints_count_exactly() {
  checks::setup_logger();
  const auto login = co_await smoke_test::spawn_tagged_echo(smoke_test::LOGIN_TAG);
  const auto world = co_await smoke_test::spawn_tagged_echo(smoke_test::WORLD_TAG);
  if (!login || !world) co_return error::fail("echo servers did not start");
  auto observed = co_await start_observed_bridge();
  if (!observed) co_return std::unexpected(observed.error());
  auto& events = *observed->bridge.events;
  const auto admin = observed->admin;

  // Two relaying connections: 3 datagrams of 5 bytes to the login port on the first, 2 of 4
  // bytes to the world port on the second; each echo adds its one-byte tag.
  auto first = co_await smoke_test::open_ws_with_handshake(observed->bridge.address, "127.0.0.1",
                                                           *login, *world);
  if (!first) co_return std::unexpected(first.error());
  auto second = co_await smoke_test::open_ws_with_handshake(observed->bridge.address, "localhost",
                                                            *login, *world);
  if (!second) co_return std::unexpected(second.error());
  co_await relay_some(*first, *login, 3, "alpha");
  co_await relay_some(*second, *world, 2, "beta");

  // Refusals of five kinds.
  const std::vector<std::pair<std::string, bool>> refused_firsts = {
      {"not json", true},
      {R"({"v":2,"host":"127.0.0.1","login_port":9000})", true},
      {R"({"v":1,"host":"nowhere.test","login_port":9000})", true},
      {R"({"v":1,"host":"0.0.0.0","login_port":9000})", true},
      {"binary", false},
  };
  for (const auto& [first_message, text] : refused_firsts) {
    auto refused = co_await connect_and_send(observed->bridge.address, first_message, text);
    if (!refused) co_return std::unexpected(refused.error());
    co_await expect_refusal(*refused);
  }

  // A datagram at the first connection's relay socket from a port that is not the route's.
  const bool routed = co_await events.wait_for(Kind::routed, 2);
  REQUIRE(routed);
  std::uint16_t first_relay_port = 0;
  for (const auto& record : events.records()) {
    if (record.kind == Kind::routed && record.peer == endpoint_of(*first)) {
      first_relay_port = record.relay_port;
    }
  }
  auto stranger = co_await bind_udp();
  if (!stranger) co_return std::unexpected(stranger.error());
  co_await stranger->async_send_to(
      asio::buffer(std::string_view("spoof")),
      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), first_relay_port), as_result);
  const bool seen = co_await events.wait_for(Kind::dropped);
  REQUIRE(seen);
  const bool refusals_ended = co_await events.wait_for(Kind::ended, refused_firsts.size());
  REQUIRE(refusals_ended);

  auto metrics = co_await checks::http_request(admin, "/metrics");
  if (!metrics) co_return std::unexpected(metrics.error());
  CHECK(metrics->status == 200);
  CHECK(metrics->content_type == "text/plain; version=0.0.4; charset=utf-8");
  const auto samples = samples_of(metrics->body);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"(tavrik_wsbridge_connections_open{transport="ws"})", "2"},
      {R"(tavrik_wsbridge_connections_open{transport="wss"})", "0"},
      {R"(tavrik_wsbridge_connections_accepted_total{transport="ws"})", "7"},
      {R"(tavrik_wsbridge_connections_accepted_total{transport="wss"})", "0"},
      {R"(tavrik_wsbridge_connections_accepted_total{transport="webtransport"})", "0"},
      {R"(tavrik_wsbridge_connections_relayed_total{transport="ws"})", "2"},
      {R"(tavrik_wsbridge_connections_ended_total{transport="ws",outcome="refused"})", "5"},
      {R"(tavrik_wsbridge_connections_ended_total{transport="ws",outcome="closed"})", "0"},
      {R"(tavrik_wsbridge_refusals_total{transport="ws",reason="bad_json"})", "1"},
      {R"(tavrik_wsbridge_refusals_total{transport="ws",reason="version"})", "1"},
      {R"(tavrik_wsbridge_refusals_total{transport="ws",reason="lookup"})", "1"},
      {R"(tavrik_wsbridge_refusals_total{transport="ws",reason="policy"})", "1"},
      {R"(tavrik_wsbridge_refusals_total{transport="ws",reason="not_text"})", "1"},
      {R"(tavrik_wsbridge_refusals_total{transport="ws",reason="token"})", "0"},
      {R"(tavrik_wsbridge_refusals_total{transport="wss",reason="bad_json"})", "0"},
      {R"(tavrik_wsbridge_datagrams_relayed_total{transport="ws",direction="to_server"})", "5"},
      {R"(tavrik_wsbridge_datagrams_relayed_total{transport="ws",direction="to_client"})", "5"},
      {R"(tavrik_wsbridge_datagrams_relayed_total{transport="wss",direction="to_client"})", "0"},
      {R"(tavrik_wsbridge_bytes_relayed_total{transport="ws",direction="to_server"})", "23"},
      {R"(tavrik_wsbridge_bytes_relayed_total{transport="ws",direction="to_client"})", "28"},
      {R"(tavrik_wsbridge_datagrams_dropped_total{transport="ws",reason="source_port"})", "1"},
      {R"(tavrik_wsbridge_datagrams_dropped_total{transport="ws",reason="source_address"})", "0"},
      {"tavrik_wsbridge_draining", "0"},
      // Every handshake that reached a verdict; the two names looked up (IP literals take no
      // lookup); every ended connection.
      {"tavrik_wsbridge_handshake_duration_seconds_count", "7"},
      {R"(tavrik_wsbridge_handshake_duration_seconds_bucket{le="+Inf"})", "7"},
      {"tavrik_wsbridge_lookup_duration_seconds_count", "2"},
      {"tavrik_wsbridge_connection_duration_seconds_count", "5"},
      {R"(tavrik_wsbridge_build_info{version="0.1.0"})", "1"},
  };
  for (const auto& [name, value] : expected) {
    INFO(name);
    const auto found = samples.find(name);
    REQUIRE(found != samples.end());
    CHECK(found->second == value);
  }
  for (const char* process : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                              "process_open_fds", "process_start_time_seconds"}) {
    INFO(process);
    CHECK(samples.contains(process));
  }
  // No series carries a client's address or a host name.
  CHECK(metrics->body.find("127.0.0.1") == std::string::npos);
  CHECK(metrics->body.find("localhost") == std::string::npos);

  // The map from relay port to client, with each connection's own figures.
  auto listed = co_await checks::http_request(admin, "/connections");
  if (!listed) co_return std::unexpected(listed.error());
  CHECK(listed->content_type == "application/json");
  const auto connections = json::parse(listed->body).at("connections").as_array();
  REQUIRE(connections.size() == 2);
  const auto& one = connections[0].as_object();
  CHECK(one.at("client").as_string() == endpoint_of(*first).address().to_string() + ":" +
                                            std::to_string(endpoint_of(*first).port()));
  CHECK(one.at("transport").as_string() == "ws");
  CHECK(one.at("state").as_string() == "relaying");
  CHECK(one.at("relay_port").to_number<std::int64_t>() == first_relay_port);
  CHECK(one.at("route").at("host").as_string() == "127.0.0.1");
  CHECK(one.at("route").at("ip").as_string() == "127.0.0.1");
  CHECK(one.at("route").at("login_port").to_number<std::int64_t>() == *login);
  CHECK(one.at("route").at("world_port").to_number<std::int64_t>() == *world);
  CHECK(one.at("datagrams").at("to_server").to_number<std::int64_t>() == 3);
  CHECK(one.at("datagrams").at("to_client").to_number<std::int64_t>() == 3);
  CHECK(one.at("bytes").at("to_server").to_number<std::int64_t>() == 15);
  CHECK(one.at("bytes").at("to_client").to_number<std::int64_t>() == 18);
  CHECK(one.at("dropped").to_number<std::int64_t>() == 1);
  const auto& two = connections[1].as_object();
  CHECK(two.at("route").at("host").as_string() == "localhost");
  CHECK(two.at("datagrams").at("to_server").to_number<std::int64_t>() == 2);
  CHECK(two.at("bytes").at("to_client").to_number<std::int64_t>() == 10);

  // Once a connection has ended its figures stay in the totals, and it leaves the list.
  const auto first_client = endpoint_of(*first);
  co_await first->async_close(boost::beast::websocket::close_code::normal, as_result);
  const bool closed = co_await connection_ended(events, first_client);
  REQUIRE(closed);
  auto stats = co_await checks::http_request(admin, "/api/stats");
  if (!stats) co_return std::unexpected(stats.error());
  const auto figures = json::parse(stats->body).as_object();
  CHECK(figures.at("open_connections").to_number<std::int64_t>() == 1);
  CHECK(figures.at("datagrams").at("to_server").to_number<std::int64_t>() == 5);
  CHECK(figures.at("bytes").at("to_client").to_number<std::int64_t>() == 28);
  CHECK(figures.at("refusals").at("policy").to_number<std::int64_t>() == 1);
  CHECK(figures.at("dropped").at("source_port").to_number<std::int64_t>() == 1);
  CHECK(figures.at("draining").as_bool() == false);
  const auto& ws = figures.at("transports").at("ws");
  CHECK(ws.at("open_connections").to_number<std::int64_t>() == 1);
  CHECK(ws.at("accepted").to_number<std::int64_t>() == 7);
  CHECK(ws.at("datagrams").at("to_server").to_number<std::int64_t>() == 5);
  CHECK(ws.at("refusals").at("policy").to_number<std::int64_t>() == 1);
  CHECK(figures.at("transports").at("wss").at("accepted").to_number<std::int64_t>() == 0);
  auto after = co_await checks::http_request(admin, "/connections");
  if (!after) co_return std::unexpected(after.error());
  CHECK(json::parse(after->body).at("connections").as_array().size() == 1);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> admin_endpoints_answer_by_path_and_state() {
  checks::setup_logger();
  auto observed = co_await start_observed_bridge();
  if (!observed) co_return std::unexpected(observed.error());
  struct Row {
    const char* method;
    const char* target;
    unsigned status;
    const char* body_start;
  };
  const std::vector<Row> ready = {
      {"GET", "/healthz", 200, "ok"},
      {"GET", "/readyz", 200, "ready"},
      {"GET", "/readyz?verbose=1", 200, "ready"},
      {"GET", "/", 200, "<!doctype html>"},
      {"GET", "/nothing-here", 404, "not found"},
      {"POST", "/metrics", 405, "only GET and HEAD"},
      {"HEAD", "/metrics", 200, ""},
  };
  for (const auto& row : ready) {
    auto reply = co_await checks::http_request(observed->admin, row.target, row.method);
    if (!reply) co_return std::unexpected(reply.error());
    INFO(row.method << " " << row.target);
    CHECK(reply->status == row.status);
    CHECK(reply->body.starts_with(row.body_start));
  }
  // Draining: still alive, no longer ready.
  observed->drain->start();
  auto health = co_await checks::http_request(observed->admin, "/healthz");
  auto readiness = co_await checks::http_request(observed->admin, "/readyz");
  if (!health || !readiness) co_return error::fail("no reply while draining");
  CHECK(health->status == 200);
  CHECK(readiness->status == 503);
  CHECK(readiness->body == "draining\n");
  co_return Result<void>{};
}

// An admin listener on loopback within `limits`, over empty figures.
asio::awaitable<Result<tcp::endpoint>> start_admin(AdminLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto& runtime = static_cast<asio::io_context&>(executor.context());
  auto listener = bind_listener(runtime, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!listener) co_return std::unexpected(listener.error());
  const auto address = listener->local_endpoint();
  const Admin admin{std::make_shared<Metrics>(), std::make_shared<ConnectionTable>(),
                    std::make_shared<DrainState>()};
  asio::co_spawn(executor, admin_loop(std::move(*listener), admin, limits), asio::detached);
  co_return address;
}

// A client of the admin listener from `source`, one of loopback's addresses, that keeps its
// connection open between requests.
struct AdminClient {
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
};

asio::awaitable<Result<AdminClient>> admin_client(tcp::endpoint admin, const char* source) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  if (ec) co_return std::unexpected(net::error_of(ec).context("bind admin client"));
  if (auto [connect_ec] = co_await socket.async_connect(admin, as_result); connect_ec) {
    co_return std::unexpected(net::error_of(connect_ec).context("connect admin client"));
  }
  co_return AdminClient{std::move(socket), {}};
}

// One keep-alive request and its answer; an error when none comes within the wait limit.
asio::awaitable<Result<checks::HttpReply>> ask(AdminClient& client, std::string_view target) {
  namespace http = boost::beast::http;
  const auto request = fmt::format("GET {} HTTP/1.1\r\nHost: admin\r\n\r\n", target);
  if (auto [ec, n] = co_await asio::async_write(client.socket, asio::buffer(request), as_result);
      ec) {
    co_return std::unexpected(net::error_of(ec).context("send admin request"));
  }
  http::response<http::string_body> response;
  const auto read = co_await net::within(
      checks::WAIT_LIMIT, http::async_read(client.socket, client.buffer, response, as_result));
  if (!read) co_return error::fail("no answer to {} in time", target);
  if (const auto ec = std::get<0>(*read); ec) {
    co_return std::unexpected(net::error_of(ec).context(fmt::format("read answer to {}", target)));
  }
  co_return checks::HttpReply{response.result_int(),
                              std::string(response[http::field::content_type]), response.body()};
}

// Whether the listener closed `client`'s connection (within the wait limit).
asio::awaitable<bool> closed_by_listener(AdminClient& client) {
  std::vector<char> bytes(256);
  for (;;) {
    const auto read = co_await net::within(
        checks::WAIT_LIMIT, client.socket.async_read_some(asio::buffer(bytes), as_result));
    if (!read) co_return false;
    if (std::get<0>(*read)) co_return true;
  }
}

// Limits whose clocks no check step can outrun on a loaded machine: only places decide.
AdminLimits places_only() {
  AdminLimits limits;
  limits.read_timeout = std::chrono::minutes(2);
  limits.idle_timeout = std::chrono::minutes(2);
  limits.health_only_timeout = std::chrono::minutes(2);
  limits.lifetime = std::chrono::minutes(5);
  return limits;
}

const char* const HOLDER_ADDRESSES[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

asio::awaitable<Result<void>> admin_health_is_answered_whoever_holds_the_port() {
  checks::setup_logger();
  const AdminLimits limits = places_only();
  REQUIRE(limits.connections == 32);
  REQUIRE(limits.per_address == 8);

  {
    // Every full place held by keep-alive clients waiting between requests: a newcomer takes
    // the place of the one idle longest, and is served everything.
    auto admin = co_await start_admin(limits);
    if (!admin) co_return std::unexpected(admin.error());
    std::vector<AdminClient> holders;
    for (std::size_t i = 0; i < limits.connections; ++i) {
      auto holder = co_await admin_client(*admin, HOLDER_ADDRESSES[i / limits.per_address]);
      if (!holder) co_return std::unexpected(holder.error());
      auto answered = co_await ask(*holder, "/healthz");
      if (!answered) co_return std::unexpected(answered.error());
      REQUIRE(answered->status == 200);
      holders.push_back(std::move(*holder));
    }
    for (const char* target : {"/readyz", "/metrics"}) {
      auto probe = co_await admin_client(*admin, "127.0.0.1");
      if (!probe) co_return std::unexpected(probe.error());
      auto answered = co_await ask(*probe, target);
      if (!answered) co_return std::unexpected(answered.error());
      INFO(target);
      CHECK(answered->status == 200);
    }
    const bool evicted = co_await closed_by_listener(holders.front());
    CHECK(evicted);
  }
  {
    // Every full place held by clients still sending their first request, and every
    // health-only place by silent ones: health and readiness are still answered; the rest is
    // turned away until a place frees up.
    auto admin = co_await start_admin(limits);
    if (!admin) co_return std::unexpected(admin.error());
    std::vector<AdminClient> holders;
    for (std::size_t i = 0; i < limits.connections + limits.health_only; ++i) {
      auto holder = co_await admin_client(*admin, HOLDER_ADDRESSES[i % 4]);
      if (!holder) co_return std::unexpected(holder.error());
      holders.push_back(std::move(*holder));
    }
    struct Row {
      const char* target;
      unsigned status;
      const char* body_start;
    };
    const std::vector<Row> rows = {
        {"/healthz", 200, "ok"},
        {"/readyz", 200, "ready"},
        {"/metrics", 503, "the admin listener is busy: health and readiness only"},
        {"/", 503, "the admin listener is busy"},
    };
    for (const auto& row : rows) {
      auto probe = co_await admin_client(*admin, "127.0.0.1");
      if (!probe) co_return std::unexpected(probe.error());
      auto answered = co_await ask(*probe, row.target);
      if (!answered) co_return std::unexpected(answered.error());
      INFO(row.target);
      CHECK(answered->status == row.status);
      CHECK(answered->body.starts_with(row.body_start));
      // One request each: the place is given back at once.
      const bool closed = co_await closed_by_listener(*probe);
      CHECK(closed);
    }
  }
  {
    // One address holds at most its share of the full places; another is served fully.
    auto admin = co_await start_admin(limits);
    if (!admin) co_return std::unexpected(admin.error());
    std::vector<AdminClient> holders;
    for (std::size_t i = 0; i < limits.per_address; ++i) {
      auto holder = co_await admin_client(*admin, "127.0.0.9");
      if (!holder) co_return std::unexpected(holder.error());
      holders.push_back(std::move(*holder));
    }
    auto same = co_await admin_client(*admin, "127.0.0.9");
    auto other = co_await admin_client(*admin, "127.0.0.10");
    if (!same || !other) co_return error::fail("admin clients did not connect");
    auto same_answer = co_await ask(*same, "/metrics");
    auto other_answer = co_await ask(*other, "/metrics");
    if (!same_answer || !other_answer) co_return error::fail("no answer to /metrics");
    CHECK(same_answer->status == 503);
    CHECK(other_answer->status == 200);
  }
  co_return Result<void>{};
}

// A connection's idle time between requests and its whole life are bounded, however busy the
// client keeps it.
asio::awaitable<Result<void>> admin_connections_end_in_bounded_time() {
  checks::setup_logger();
  {
    AdminLimits limits = places_only();
    limits.idle_timeout = std::chrono::milliseconds(200);
    auto admin = co_await start_admin(limits);
    if (!admin) co_return std::unexpected(admin.error());
    auto client = co_await admin_client(*admin, "127.0.0.1");
    if (!client) co_return std::unexpected(client.error());
    auto answered = co_await ask(*client, "/healthz");
    if (!answered) co_return std::unexpected(answered.error());
    const bool closed = co_await closed_by_listener(*client);
    CHECK(closed);
  }
  {
    AdminLimits limits = places_only();
    limits.lifetime = std::chrono::milliseconds(200);
    auto admin = co_await start_admin(limits);
    if (!admin) co_return std::unexpected(admin.error());
    auto client = co_await admin_client(*admin, "127.0.0.1");
    if (!client) co_return std::unexpected(client.error());
    // Requests without pause: the listener closes the connection once its life is over.
    const auto give_up = net::Clock::now() + checks::WAIT_LIMIT;
    bool ended = false;
    while (!ended && net::Clock::now() < give_up) {
      auto answered = co_await ask(*client, "/healthz");
      ended = !answered;
    }
    CHECK(ended);
  }
  co_return Result<void>{};
}

// A request the listener cannot read whole is answered with its status, then the connection
// closes.
asio::awaitable<Result<void>> admin_refusals_carry_a_status() {
  checks::setup_logger();
  auto admin = co_await start_admin(AdminLimits{});
  if (!admin) co_return std::unexpected(admin.error());
  struct Row {
    std::string target;
    unsigned status;
    const char* body;
  };
  for (const auto& row : std::vector<Row>{
           {"/healthz?" + std::string(MAX_ADMIN_REQUEST_BYTES + 1024, 'a'), 431,
            "request header fields too large\n"},
           {"/healthz HTTP/1.1 extra", 400, "bad request\n"},
       }) {
    INFO(row.status);
    auto client = co_await admin_client(*admin, "127.0.0.1");
    if (!client) co_return std::unexpected(client.error());
    auto answered = co_await ask(*client, row.target);
    if (!answered) co_return std::unexpected(answered.error());
    CHECK(answered->status == row.status);
    CHECK(answered->body == row.body);
    const bool closed = co_await closed_by_listener(*client);
    CHECK(closed);
  }
  co_return Result<void>{};
}

}  // namespace

TAVRIK_ASYNC_CHECK("bridge::tests::admin_refusals_carry_a_status", admin_refusals_carry_a_status)
TAVRIK_ASYNC_CHECK("bridge::tests::admin_health_is_answered_whoever_holds_the_port",
                   admin_health_is_answered_whoever_holds_the_port)
TAVRIK_ASYNC_CHECK("bridge::tests::admin_connections_end_in_bounded_time",
                   admin_connections_end_in_bounded_time)
TAVRIK_ASYNC_CHECK("bridge::tests::admin_endpoints_count_exactly", admin_endpoints_count_exactly)
TAVRIK_ASYNC_CHECK("bridge::tests::admin_endpoints_answer_by_path_and_state",
                   admin_endpoints_answer_by_path_and_state)

}  // namespace tavrik_wsbridge::bridge
