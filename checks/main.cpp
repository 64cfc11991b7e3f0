// Entry point of the self-check executable: the Catch2 harness with every registered check.
#define CATCH_CONFIG_RUNNER
#include <catch2/catch.hpp>
#include <csignal>
#include <cstdio>

#include "log.hpp"

namespace {

// Holds each check's log records (and the wrapper's "Error: …" line) and shows them only
// when the check failed, or always when the harness is told to show successful results (-s).
class CapturedOutput final : public Catch::TestEventListenerBase {
 public:
  using TestEventListenerBase::TestEventListenerBase;

  void testCaseStarting(const Catch::TestCaseInfo& /*info*/) override {
    tavrik_wsbridge::log::capture::begin();
  }

  void testCaseEnded(const Catch::TestCaseStats& stats) override {
    const std::string text = tavrik_wsbridge::log::capture::end();
    const bool failed = stats.totals.assertions.failed > 0;
    if (!text.empty() && (failed || m_config->includeSuccessfulResults())) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
  }
};

}  // namespace

CATCH_REGISTER_LISTENER(CapturedOutput)

int main(int argc, char* argv[]) {
  // A write to a closed socket must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return Catch::Session().run(argc, argv);
}
