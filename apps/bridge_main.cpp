// tavrik-wsbridge: parse, configure, bind, serve until SIGINT or SIGTERM, report.
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <span>

#include "bridge/config.hpp"
#include "bridge/listener.hpp"
#include "bridge/server.hpp"
#include "cli.hpp"
#include "log.hpp"

using namespace tavrik_wsbridge;

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);
  auto cli = bridge::parse_command_line(std::span<const char* const>(argv, argc));
  if (!cli) return cli::report(cli.error());
  log::init_for_program();
  auto config = bridge::Config::from_cli(std::move(*cli));
  if (!config) {
    fmt::print(stderr, "Error: {:#}\n", config.error());
    return 1;
  }

  boost::asio::io_context runtime(static_cast<int>(config->listener.threads));
  auto listener = bridge::bind_listener(runtime, config->listener.listen);
  if (!listener) {
    fmt::print(stderr, "Error: {:#}\n", listener.error());
    return 1;
  }
  if (auto served = bridge::serve(runtime, std::move(*listener), std::move(*config)); !served) {
    fmt::print(stderr, "Error: {:#}\n", served.error());
    return 1;
  }
  return 0;
}
