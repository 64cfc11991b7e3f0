#include "async_check.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "log.hpp"

namespace tavrik_wsbridge::checks {

namespace asio = boost::asio;

void setup_logger() {
  log::init_for_checks();
}

std::optional<std::string> run_async_check(const AsyncBody& body) {
  std::exception_ptr thrown;
  std::optional<Result<void>> outcome;
  {
    std::optional<asio::io_context> runtime;
    try {
      runtime.emplace(1);
    } catch (const std::exception& e) {
      FAIL("Failed building the Runtime: " << e.what());
    }
    asio::co_spawn(*runtime, body(), [&](std::exception_ptr e, Result<void> result) {
      thrown = e;
      outcome = std::move(result);
      runtime->stop();
    });
    runtime->run();
    // Leaving the scope destroys the runtime: every task still suspended on it is
    // destroyed, and with it the sockets it owns.
  }
  if (thrown) std::rethrow_exception(thrown);
  if (!outcome) return "the check body never completed";
  if (*outcome) return std::nullopt;
  log::capture::write(fmt::format("Error: {:?}\n", outcome->error()));
  return NON_ZERO_STATUS_FAILURE;
}

}  // namespace tavrik_wsbridge::checks
