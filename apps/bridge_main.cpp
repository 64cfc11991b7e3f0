// tavrik-wsbridge: parse, configure, bind, serve until SIGINT or SIGTERM, report.
// `tavrik-wsbridge token ...` mints a connect token instead, `tavrik-wsbridge dev-cert ...`
// writes a development certificate.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <span>
#include <string_view>

#include "bridge/config.hpp"
#include "bridge/dev_cert_command.hpp"
#include "bridge/server.hpp"
#include "bridge/token_command.hpp"
#include "bridge/ws/listener.hpp"
#include "cli.hpp"
#include "log.hpp"
#include "net/context_pool.hpp"
#include "net/dns_resolver.hpp"

using namespace tavrik_wsbridge;

namespace {
// The --allow rules' names are looked up one after another; a few in flight is plenty.
constexpr std::size_t RULE_LOOKUPS_IN_FLIGHT = 16;
}  // namespace

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]) == "token") {
    return bridge::run_token_command(std::span<const char* const>(argv + 1, argc - 1));
  }
  if (argc > 1 && std::string_view(argv[1]) == "dev-cert") {
    return bridge::run_dev_cert_command(std::span<const char* const>(argv + 1, argc - 1));
  }
  const std::span<const char* const> args(argv, argc);
  // Every value refused, on the command line or in the --config file, is a usage error: the
  // packaged unit does not restart the bridge after one.
  auto config = bridge::configure(args);
  if (!config) return cli::report(config.error());
  log::init_for_program(log::bridge());

  // Declared before the runtime, so that its contexts outlive work pending on the runtime
  // (a connection waiting on a name lookup owns its socket).
  net::ContextPool workers(std::max<std::size_t>(config->listener.threads, 1) - 1);
  boost::asio::io_context runtime(1);
  auto listener = bridge::bind_listener(runtime, config->listener.listen);
  if (!listener) {
    log::flush();
    fmt::print(stderr, "Error: {:#}\n", listener.error());
    return 1;
  }
  net::DnsOptions lookups;
  lookups.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config->lookup.timeout);
  lookups.max_in_flight = config->lookup.max_in_flight;
  auto resolver = net::make_dns_resolver(runtime.get_executor(), lookups);
  if (!resolver) {
    log::flush();
    fmt::print(stderr, "Error: {:#}\n", resolver.error());
    return 1;
  }
  // The --allow rules' names get a channel and a budget of their own: a reload never waits
  // behind clients' lookups.
  net::DnsOptions rule_lookups;
  rule_lookups.timeout = lookups.timeout;
  rule_lookups.max_in_flight = RULE_LOOKUPS_IN_FLIGHT;
  auto rules_resolver = net::make_dns_resolver(runtime.get_executor(), std::move(rule_lookups));
  if (!rules_resolver) {
    log::flush();
    fmt::print(stderr, "Error: {:#}\n", rules_resolver.error());
    return 1;
  }
  bridge::Services services;
  services.resolver = std::move(*resolver);
  services.rules_lookups = std::move(*rules_resolver);
  // SIGHUP reads the same command line, and so the same --config file, again.
  const auto reread = [args] { return bridge::read_config(args); };
  if (auto served = bridge::serve(runtime, workers, std::move(*listener), std::move(*config),
                                  services, reread);
      !served) {
    log::flush();
    fmt::print(stderr, "Error: {:#}\n", served.error());
    return 1;
  }
  return 0;
}
