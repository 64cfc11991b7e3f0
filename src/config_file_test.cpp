#include "config_file.hpp"

#include <fmt/format.h>

#include <catch2/catch.hpp>
#include <string>
#include <vector>

namespace tavrik_wsbridge::cli::tests {
namespace {

// `key@line = value`, one entry per line; strings in quotes as they were read (escapes
// resolved), integers and booleans bare, arrays in brackets.
std::string render(const std::vector<ConfigEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    std::vector<std::string> values;
    for (const auto& value : entry.values) {
      values.push_back(value.type == ConfigValue::Type::string ? fmt::format("\"{}\"", value.text)
                                                               : value.text);
    }
    const auto joined = fmt::format("{}", fmt::join(values, ", "));
    out += fmt::format("{}@{} = {}\n", entry.key, entry.line,
                       entry.array ? fmt::format("[{}]", joined) : joined);
  }
  return out;
}

TEST_CASE("config_file::tests::reads_keys_strings_integers_booleans_and_arrays") {
  struct Case {
    std::string text;
    std::string read;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"listen = \"0.0.0.0:8080\"", "listen@1 = \"0.0.0.0:8080\"\n"},
      {"# a comment\r\n\r\n\tthreads\t=\t4   # four\r\n", "threads@3 = 4\n"},
      // A BOM some editors write first.
      {"\xEF\xBB\xBFlisten = \"x\"\n", "listen@1 = \"x\"\n"},
      {"\"tls-cert\" = 'a'\n'tls-key' = \"b\"\n", "tls-cert@1 = \"a\"\ntls-key@2 = \"b\"\n"},
      // '#' and ',' inside a string are the string's.
      {"allow-origin = \"https://a.example/#x,y\" # comment",
       "allow-origin@1 = \"https://a.example/#x,y\"\n"},
      {"tls-cert = 'C:\\certs\\\"a\".pem'", "tls-cert@1 = \"C:\\certs\\\"a\".pem\"\n"},
      {"a = \"tab\\there \\\"quoted\\\" back\\\\slash \\u00e9 \\U0001F600\"",
       "a@1 = \"tab\there \"quoted\" back\\slash é 😀\"\n"},
      {"a = \"\"", "a@1 = \"\"\n"},
      {"a = 0\nb = +5\nc = -17\nd = 1_000_000\n", "a@1 = 0\nb@2 = +5\nc@3 = -17\nd@4 = 1000000\n"},
      {"proxy-protocol = true\nother = false", "proxy-protocol@1 = true\nother@2 = false\n"},
      {"allow = [\"a:1\", 'b:2']", "allow@1 = [\"a:1\", \"b:2\"]\n"},
      {"allow = [\n  \"a:1\",  # first\n\n  \"b:2\", # trailing comma\n]\nthreads = 2\n",
       "allow@1 = [\"a:1\", \"b:2\"]\nthreads@6 = 2\n"},
      {"allow = []\nx = [ ]", "allow@1 = []\nx@2 = []\n"},
      {"mixed = [1, \"two\", true]", "mixed@1 = [1, \"two\", true]\n"},
  };
  for (const auto& c : cases) {
    INFO(c.text);
    const auto entries = read_config_text(c.text);
    if (!entries) FAIL(fmt::format("{:#}", entries.error()));
    CHECK(render(*entries) == c.read);
  }
}

TEST_CASE("config_file::tests::refuses_what_it_cannot_read_with_the_line") {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string value_hint =
      " is not a value here: write a string in quotes (\"...\"), an integer in decimal, or true "
      "or false";
  const std::vector<Case> cases = {
      {"listen \"0.0.0.0:8080\"", "line 1: expected = after the key \"listen\""},
      {"= 1", "line 1: expected a key, got \"=\""},
      {"a =", "line 1: expected a value"},
      {"a = # nothing", "line 1: expected a value"},
      {"\n\nlisten = 0.0.0.0:8080", "line 3: 0.0.0.0:8080" + value_hint},
      {"a = 0x10", "line 1: 0x10" + value_hint},
      {"a = 010", "line 1: 010" + value_hint},
      {"a = 1.5", "line 1: 1.5" + value_hint},
      {"a = 1__0", "line 1: 1__0" + value_hint},
      {"a = 10_", "line 1: 10_" + value_hint},
      {"a = 1979-05-27", "line 1: 1979-05-27" + value_hint},
      {"a = yes", "line 1: yes" + value_hint},
      {"a = \"x", "line 1: the string has no closing quote"},
      {"a = \"x\ny\"", "line 1: the string has no closing quote"},
      {"a = 'x", "line 1: the string has no closing quote"},
      {"a = \"x\" y", "line 1: unexpected text after the value"},
      {"a = 1\rb = 2", "line 1: unexpected text after the value"},
      {"a = \"\\q\"", "line 1: unknown escape \\q in a string"},
      {"a = \"\\u12\"", "line 1: \\u takes 4 hexadecimal digits"},
      {"a = \"\\uD800\"", "line 1: \\u escapes no Unicode character"},
      {"a = \"\\U00110000\"", "line 1: \\U escapes no Unicode character"},
      {"a = \"x\x01\"", "line 1: control character in a string: write it as an escape"},
      {"# x\x7f", "line 1: control character in a comment"},
      {"a = 1\nb = \"\xff\"", "line 2: not UTF-8 text"},
      {"a = \"\xC0\xAF\"", "line 1: not UTF-8 text"},
      {"a = \"\xED\xA0\x80\"", "line 1: not UTF-8 text"},
      {"a = \"\"\"x\"\"\"", "line 1: multi-line strings are not used"},
      {"a = '''x'''", "line 1: multi-line strings are not used"},
      {"[bridge]\nlisten = \"x\"",
       "line 1: tables ([name]) are not used: every key goes at the top level"},
      {"bridge.listen = \"x\"", "line 1: dotted keys (a.b = ...) are not used"},
      {"a = {x = 1}", "line 1: inline tables ({...}) are not used"},
      {"a = [[1]]", "line 1: arrays inside arrays are not used"},
      {"listen = \"a\"\nthreads = 2\nlisten = \"b\"",
       "line 3: \"listen\" given twice (first on line 1)"},
      // An array left open must not take in the lines after it.
      {"allow = [\"a:1\",\n  \"b:2\"\nmax-connections = 100\n",
       "line 3: expected , or ] after an array item"},
      {"allow = [\"a:1\",\n", "line 2: the array opened on line 1 is not closed"},
      {"allow = [\"a:1\"", "line 1: the array opened on line 1 is not closed"},
      {"allow = [\"a:1\" \"b:2\"]", "line 1: expected , or ] after an array item"},
      {"allow = [,]", "line 1: expected a value"},
  };
  for (const auto& c : cases) {
    INFO(c.text);
    const auto entries = read_config_text(c.text);
    REQUIRE_FALSE(entries);
    CHECK(fmt::format("{:#}", entries.error()) == c.error);
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::cli::tests
