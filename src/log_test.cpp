#include "log.hpp"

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
