#include "net/dns_resolver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <catch2/catch.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_check.hpp"
#include "bridge/admission/destination.hpp"
#include "dns_server.hpp"
#include "net/async.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bridge::resolve_host;
using Addresses = std::vector<asio::ip::address>;

constexpr std::uint16_t PORT = 9000;
// Longer than any wait of a check: a lookup given it ends only when the check ends it.
constexpr std::chrono::milliseconds NEVER = 60s;

checks::DnsZone test_zone() {
  const auto ip = [](const char* text) { return asio::ip::make_address(text); };
  return {
      .names =
          {
              {"dual.test", {ip("2001:db8::10"), ip("192.0.2.10")}},
              {"v4.test", {ip("192.0.2.11")}},
              {"v6.test", {ip("2001:db8::12")}},
              {"fast.test", {ip("192.0.2.13")}},
              {"nodata.test", {}},
          },
      .silent = {"silent.test"},
  };
}

// Our DNS server, and a resolver that asks it and no other.
struct Dns {
  std::unique_ptr<checks::DnsServer> server;
  std::shared_ptr<net::Resolver> resolver;
};

Result<Dns> start_dns(const asio::any_io_executor& executor, net::DnsOptions options,
                      const asio::any_io_executor& resolver_executor = {}) {
  auto server = checks::DnsServer::start(executor, test_zone());
  if (!server) return std::unexpected(server.error());
  options.servers = {(*server)->endpoint()};
  auto resolver = net::make_dns_resolver(resolver_executor ? resolver_executor : executor, options);
  if (!resolver) return std::unexpected(resolver.error());
  return Dns{std::move(*server), std::move(*resolver)};
}

std::string text_of(const Result<asio::ip::address>& address) {
  return address ? address->to_string() : fmt::format("{:#}", address.error());
}

// The addresses in text order (c-ares sorts them by the routes at hand), or the error.
std::string text_of(const Result<Addresses>& addresses) {
  if (!addresses) return fmt::format("{:#}", addresses.error());
  std::vector<std::string> texts;
  for (const auto& address : *addresses) texts.push_back(address.to_string());
  std::ranges::sort(texts);
  return fmt::format("{}", fmt::join(texts, " "));
}

// Resolves `host` and notes how it ended, for checks that watch the order of events.
asio::awaitable<void> note_lookup(net::Resolver& resolver, std::string host,
                                  std::vector<std::string>& ended, checks::Signal& changed) {
  const auto address = co_await resolve_host(resolver, host, PORT);
  ended.push_back(fmt::format("{}: {}", host, text_of(address)));
  changed.notify();
}

asio::awaitable<Result<void>> dns_resolver_answers_from_the_server_and_the_hosts_file() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  auto dns = start_dns(executor, {.timeout = 10s});
  if (!dns) co_return std::unexpected(dns.error());
  const std::string long_label(64, 'a');
  struct Case {
    std::string host;
    std::string outcome;  // the address resolve_host picks, or the error
  };
  const std::vector<Case> cases = {
      {"dual.test", "192.0.2.10"},
      {"v4.test", "192.0.2.11"},
      {"v6.test", "2001:db8::12"},
      {"fast.test.", "192.0.2.13"},
      {"nodata.test", "resolve host nodata.test: Host not found (authoritative)"},
      {"nowhere.test", "resolve host nowhere.test: Host not found (authoritative)"},
      {"localhost", "127.0.0.1"},
      {long_label + ".test", "resolve host " + long_label + ".test: Misformatted domain name"},
  };
  for (const auto& c : cases) {
    INFO(c.host);
    const auto address = co_await resolve_host(*dns->resolver, c.host, PORT);
    CHECK(text_of(address) == c.outcome);
  }
  // Both families of a name, in one lookup.
  const std::string dual = "dual.test";
  const auto both = co_await dns->resolver->lookup(dual, PORT);
  CHECK(text_of(both) == "192.0.2.10 2001:db8::10");
  // /etc/hosts answered for localhost; c-ares refused the long label before asking anyone.
  CHECK(dns->server->queries("localhost") == 0);
  CHECK(dns->server->queries(long_label + ".test") == 0);
  CHECK(dns->server->queries("nowhere.test") >= 1);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> dns_lookup_of_a_silent_name_times_out() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  auto dns = start_dns(executor, {.timeout = 300ms});
  if (!dns) co_return std::unexpected(dns.error());
  const std::string host = "silent.test";
  const auto address = co_await resolve_host(*dns->resolver, host, PORT);
  CHECK(text_of(address) == "resolve host silent.test: timed out");
  // Our server had the question, and kept silent.
  CHECK(dns->server->queries(host) >= 1);
  co_return Result<void>{};
}

// The fault this resolver fixes: with getaddrinfo on one thread, a lookup waiting on a silent
// server held up every other lookup, even of a name in /etc/hosts.
asio::awaitable<Result<void>> dns_lookup_of_a_silent_name_delays_no_other() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  auto dns = start_dns(executor, {.timeout = NEVER});
  if (!dns) co_return std::unexpected(dns.error());
  std::vector<std::string> ended;
  checks::Signal changed(executor);
  asio::co_spawn(executor, note_lookup(*dns->resolver, "silent.test", ended, changed),
                 asio::detached);
  const bool asked = co_await dns->server->wait_for_queries("silent.test");
  REQUIRE(asked);

  for (const char* host : {"fast.test", "localhost"}) {
    asio::co_spawn(executor, note_lookup(*dns->resolver, host, ended, changed), asio::detached);
  }
  const std::function<bool()> two_ended = [&] { return ended.size() >= 2; };
  const bool fast_ended = co_await changed.wait_until(two_ended);
  REQUIRE(fast_ended);
  auto first_two = ended;
  std::ranges::sort(first_two);
  CHECK(first_two == std::vector<std::string>{"fast.test: 192.0.2.13", "localhost: 127.0.0.1"});

  // The silent lookup was still pending; destroying the resolver ends it.
  dns->resolver.reset();
  const std::function<bool()> all_ended = [&] { return ended.size() == 3; };
  const bool silent_ended = co_await changed.wait_until(all_ended);
  REQUIRE(silent_ended);
  CHECK(ended.back() == "silent.test: resolve host silent.test: Channel is being destroyed");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> dns_lookups_in_flight_are_bounded() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  auto dns = start_dns(executor, {.timeout = 1s, .max_in_flight = 1});
  if (!dns) co_return std::unexpected(dns.error());
  std::vector<std::string> ended;
  checks::Signal changed(executor);
  asio::co_spawn(executor, note_lookup(*dns->resolver, "silent.test", ended, changed),
                 asio::detached);
  const bool asked = co_await dns->server->wait_for_queries("silent.test");
  REQUIRE(asked);

  const std::string fast = "fast.test";
  const auto refused = co_await resolve_host(*dns->resolver, fast, PORT);
  CHECK(text_of(refused) == "resolve host fast.test: too many lookups in flight");

  const std::function<bool()> silent_ended = [&] { return !ended.empty(); };
  const bool timed_out = co_await changed.wait_until(silent_ended);
  REQUIRE(timed_out);
  CHECK(ended == std::vector<std::string>{"silent.test: resolve host silent.test: timed out"});
  // The caller's deadline and c-ares' own end about together; the place is free once c-ares
  // has let go of the query.
  const bool let_go = co_await checks::logged("dns: lookup of silent.test ended: timed out");
  REQUIRE(let_go);
  const auto admitted = co_await resolve_host(*dns->resolver, fast, PORT);
  CHECK(text_of(admitted) == "192.0.2.13");
  co_return Result<void>{};
}

// Races a lookup of the silent name against a timer that expires at once, as the handshake's
// deadline does, and notes which won.
asio::awaitable<void> race_silent_lookup(net::Resolver& resolver,
                                         std::optional<std::size_t>& winner,
                                         checks::Signal& changed) {
  using namespace asio::experimental::awaitable_operators;
  net::Timer timer(co_await asio::this_coro::executor, 0s);
  auto lookup = resolver.lookup("silent.test", PORT);
  const auto first = co_await (std::move(lookup) || timer.async_wait(net::as_result));
  winner = first.index();
  changed.notify();
}

asio::awaitable<Result<void>> dns_lookup_honours_cancellation() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  auto dns = start_dns(executor, {.timeout = NEVER, .max_in_flight = 1});
  if (!dns) co_return std::unexpected(dns.error());
  std::optional<std::size_t> winner;
  checks::Signal changed(executor);
  asio::co_spawn(executor, race_silent_lookup(*dns->resolver, winner, changed), asio::detached);
  // The race ends only once the lookup has ended too: at once when it honours cancellation.
  const std::function<bool()> raced = [&] { return winner.has_value(); };
  const bool ended = co_await changed.wait_until(raced);
  REQUIRE(ended);
  CHECK(*winner == 1);

  // The abandoned query runs on in c-ares and keeps its place in flight...
  const std::string fast = "fast.test";
  const auto refused = co_await resolve_host(*dns->resolver, fast, PORT);
  CHECK(text_of(refused) == "resolve host fast.test: too many lookups in flight");
  // ...until the channel goes, whose last call of it finds the caller long gone.
  dns->resolver.reset();
  const bool destroyed =
      co_await checks::logged("dns: lookup of silent.test ended: Channel is being destroyed");
  CHECK(destroyed);
  co_return Result<void>{};
}

// Holds the only reference to the resolver while its lookup waits, as a connection's task
// may.
asio::awaitable<void> hold_lookup(std::shared_ptr<net::Resolver> resolver) {
  const std::string host = "silent.test";
  co_await resolver->lookup(host, PORT);
}

TEST_CASE("bridge::tests::dns_lookup_pending_when_the_runtime_ends_frees_everything") {
  std::weak_ptr<net::Resolver> resolver_seen;
  const auto failure = checks::run_async_check([&]() -> asio::awaitable<Result<void>> {
    checks::setup_logger();
    const auto executor = co_await asio::this_coro::executor;
    auto dns = start_dns(executor, {.timeout = NEVER});
    if (!dns) co_return std::unexpected(dns.error());
    resolver_seen = dns->resolver;
    asio::co_spawn(executor, hold_lookup(std::move(dns->resolver)), asio::detached);
    const bool asked = co_await dns->server->wait_for_queries("silent.test");
    REQUIRE(asked);
    co_return Result<void>{};
  });
  CHECK_FALSE(failure);
  // The task, the lookup holding its completion and the resolver it holds form a cycle that
  // only the io_context's destruction breaks.
  CHECK(resolver_seen.expired());
}

// An io_context run by two threads, as the bridge runs its own.
struct ThreadPool {
  asio::io_context context{2};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::jthread> threads;

  ThreadPool() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { context.run(); });
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() {
    context.stop();
    threads.clear();  // joins
  }
};

using PoolStrand = asio::strand<asio::io_context::executor_type>;

// Resolves `host` from a coroutine on `strand`; the outcome, or how the coroutine went wrong.
asio::awaitable<std::string> resolve_on(net::Resolver& resolver, std::string host,
                                        PoolStrand strand) {
  const auto address = co_await resolve_host(resolver, host, PORT);
  if (!strand.running_in_this_thread()) co_return "resumed off its strand";
  co_return text_of(address);
}

asio::awaitable<Result<void>> dns_resolver_serves_coroutines_on_several_threads() {
  checks::setup_logger();
  const auto executor = co_await asio::this_coro::executor;
  // Our server stays on the check's thread; the resolver and its callers run on the pool.
  ThreadPool pool;
  auto dns = start_dns(executor, {.timeout = 10s}, pool.context.get_executor());
  if (!dns) co_return std::unexpected(dns.error());
  struct Case {
    std::string host;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"dual.test", "192.0.2.10"},
      {"v4.test", "192.0.2.11"},
      {"v6.test", "2001:db8::12"},
      {"fast.test", "192.0.2.13"},
      {"nowhere.test", "resolve host nowhere.test: Host not found (authoritative)"},
      {"localhost", "127.0.0.1"},
  };
  constexpr std::size_t ROUNDS = 3;
  std::vector<std::optional<std::string>> outcomes(cases.size() * ROUNDS);
  checks::Signal changed(executor);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const PoolStrand strand = asio::make_strand(pool.context);
    // Each outcome comes back to the check's thread, which alone touches `outcomes`.
    asio::co_spawn(strand, resolve_on(*dns->resolver, cases[i % cases.size()].host, strand),
                   asio::bind_executor(executor, [&outcomes, &changed, i](std::exception_ptr e,
                                                                          std::string outcome) {
                     outcomes[i] = e ? "exception" : std::move(outcome);
                     changed.notify();
                   }));
  }
  const std::function<bool()> all_ended = [&] {
    return std::ranges::all_of(outcomes, [](const auto& o) { return o.has_value(); });
  };
  const bool ended = co_await changed.wait_until(all_ended);
  REQUIRE(ended);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    INFO(cases[i % cases.size()].host);
    CHECK(*outcomes[i] == cases[i % cases.size()].outcome);
  }
  co_return Result<void>{};
}

TAVRIK_ASYNC_CHECK("bridge::tests::dns_resolver_answers_from_the_server_and_the_hosts_file",
                   dns_resolver_answers_from_the_server_and_the_hosts_file)
TAVRIK_ASYNC_CHECK("bridge::tests::dns_lookup_of_a_silent_name_times_out",
                   dns_lookup_of_a_silent_name_times_out)
TAVRIK_ASYNC_CHECK("bridge::tests::dns_lookup_of_a_silent_name_delays_no_other",
                   dns_lookup_of_a_silent_name_delays_no_other)
TAVRIK_ASYNC_CHECK("bridge::tests::dns_lookups_in_flight_are_bounded",
                   dns_lookups_in_flight_are_bounded)
TAVRIK_ASYNC_CHECK("bridge::tests::dns_lookup_honours_cancellation",
                   dns_lookup_honours_cancellation)
TAVRIK_ASYNC_CHECK("bridge::tests::dns_resolver_serves_coroutines_on_several_threads",
                   dns_resolver_serves_coroutines_on_several_threads)

}  // namespace
}  // namespace tavrik_wsbridge::net
