#include "log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <catch2/catch.hpp>
#include <string>
#include <vector>

namespace tavrik_wsbridge::log {
namespace {

using spdlog::level::level_enum;

TEST_CASE("log::tests::filter_follows_spdlog_level_syntax") {
  struct Case {
    const char* setting;
    level_enum bridge;
    level_enum shim;
    // What the program warns about once.
    std::vector<std::string> ignored{};
  };
  const Case cases[] = {
      {"", level_enum::info, level_enum::info},
      {"warn", level_enum::warn, level_enum::warn},
      {"tavrik_wsbridge::bridge=trace", level_enum::trace, level_enum::info},
      {"error, tavrik_wsbridge::shim=debug", level_enum::err, level_enum::debug},
      {"tavrik_wsbridge=debug,tavrik_wsbridge::shim=off", level_enum::debug, level_enum::off},
      {"tavrik=trace", level_enum::info, level_enum::info},  // not a whole path segment
      {"bogus,tavrik_wsbridge::bridge=nonsense, =debug,debug",
       level_enum::debug,
       level_enum::debug,
       {"bogus", "tavrik_wsbridge::bridge=nonsense", "=debug"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.setting);
    const Filter filter = Filter::parse(c.setting);
    CHECK(filter.level_for(BRIDGE_TARGET, level_enum::info) == c.bridge);
    CHECK(filter.level_for(SHIM_TARGET, level_enum::info) == c.shim);
    CHECK(filter.ignored == c.ignored);
  }
}

TEST_CASE("log::tests::urls_are_logged_without_their_token") {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://b.example.org/", "wss://b.example.org/"},
      {"wss://b.example.org/?token=eyJ.a.b", "wss://b.example.org/?token=REDACTED"},
      {"ws://h:1/p?x=1&token=s3cr3t&y=2#token=f", "ws://h:1/p?x=1&token=REDACTED&y=2#token=f"},
      {"ws://h/?token=a&token=b", "ws://h/?token=REDACTED&token=REDACTED"},
      {"ws://h/?tokens=a&token", "ws://h/?tokens=a&token"},
      // The bridge decodes the name before it compares it.
      {"ws://h/?%74oken=s3cr3t", "ws://h/?%74oken=REDACTED"},
      {"ws://h/?", "ws://h/?"},
  };
  for (const auto& [url, logged] : cases) {
    CAPTURE(url);
    CHECK(redacted_url(url) == logged);
  }
}

TEST_CASE("log::tests::records_go_to_the_active_capture") {
  init_for_checks();
  const std::size_t before = capture::peek().size();
  bridge().debug("captured {}", 42);
  bridge().trace("below the level");
  const std::string added = capture::peek().substr(before);
  CHECK(added.find("captured 42") != std::string::npos);
  CHECK(added.find("tavrik_wsbridge::bridge") != std::string::npos);
  CHECK(added.find("below the level") == std::string::npos);
}

// Standard error turned into a pipe for the span of a check, with no capture active, so that
// what the programs' path writes can be read back.
class StderrPipe {
 public:
  StderrPipe() : captured_(capture::end()) {
    REQUIRE(::pipe2(ends_, O_NONBLOCK | O_CLOEXEC) == 0);
    saved_ = ::dup(STDERR_FILENO);
    REQUIRE(saved_ >= 0);
    REQUIRE(::dup2(ends_[1], STDERR_FILENO) == STDERR_FILENO);
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(ends_[0]);
    ::close(ends_[1]);
    capture::begin();
    capture::write(captured_);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Everything written since the last call.
  std::string take() {
    std::string out;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(ends_[0], chunk, sizeof chunk);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string captured_;
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_CASE("log::tests::gathered_records_leave_after_the_handlers_that_wrote_them") {
  init_for_checks();
  StderrPipe err;
  boost::asio::io_context context(1);
  std::string during;
  {
    const Gathering gathering(context);
    boost::asio::post(context, [&] {
      bridge().info("one");
      bridge().info("two");
      during = err.take();
    });
    boost::asio::post(context, [&] {
      bridge().info("three");
      during += err.take();
    });
    context.run();
    // Nothing left while the handlers ran; then all three together, in order.
    CHECK(during.empty());
    const std::string after = err.take();
    CHECK(after.find("one") < after.find("two"));
    CHECK(after.find("two") < after.find("three"));
    CHECK(after.find("three") != std::string::npos);

    // A warning leaves at once, with what was gathered before it.
    context.restart();
    boost::asio::post(context, [&] {
      bridge().info("before the warning");
      bridge().warn("the warning");
      during = err.take();
      bridge().info("held back");
      // The run ends before the handler that writes it.
      context.stop();
    });
    context.run();
    CHECK(during.find("before the warning") < during.find("the warning"));
    CHECK(during.find("the warning") != std::string::npos);
    CHECK(err.take().empty());
  }
  // What was still gathered leaves with the Gathering; records go straight out after it.
  CHECK(err.take().find("held back") != std::string::npos);
  bridge().info("straight");
  CHECK(err.take().find("straight") != std::string::npos);
}

TEST_CASE("log::tests::printable_escapes_control_characters") {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string printed;
  };
  for (const auto& c : std::vector<Case>{
           {"ace.example.org", "ace.example.org"},
           {"é and ü stay", "é and ü stay"},
           {"127.0.0.1\0.example.invalid"s, "127.0.0.1\\0.example.invalid"},
           {"a\nfake record", "a\\nfake record"},
           {"tab\tcr\r", "tab\\tcr\\r"},
           {"\x1b[31mred", "\\x1b[31mred"},
           {"del\x7f", "del\\x7f"},
           {"back\\slash", "back\\\\slash"},
           {"c1\xc2\x9b"
            "csi",
            "c1\\u{9b}csi"},
           {"nbsp\xc2\xa0stays", "nbsp\xc2\xa0stays"},
       }) {
    CAPTURE(c.text);
    CHECK(printable(c.text) == c.printed);
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::log
