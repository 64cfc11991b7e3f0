/*
 * Feeds literal TOML text to read_config_text and compares the outcome with literal expectations,
 * one table for text it accepts and one for text it refuses. Accepted entries pass through render,
 * which flattens them into a single string, so keys, line numbers, order, values and the array
 * flag are all checked in one comparison. Refusals are compared as the whole formatted error
 * chain, line number included. No CLI::App takes part, so matching keys to options and running
 * validators lie outside these tests.
 */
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
  // Text is copied without escaping, so a value holding quotes shows them bare inside the outer
  // pair, and a newline in a value breaks the rendered line. Expected strings have to be written
  // the same way.
  std::string out;
  for (const auto& entry : entries) {
    std::vector<std::string> values;
    for (const auto& value : entry.values) {
      // The quotes keep types apart: the string "true" renders with quotes, the boolean true
      // without. Integers and booleans are both bare and differ only by their text.
      values.push_back(value.type == ConfigValue::Type::string ? fmt::format("\"{}\"", value.text)
                                                               : value.text);
    }
    // Formatted to a std::string first so that both branches below have one type. The brackets
    // come from entry.array and not from the number of values: a one-item array stays distinct
    // from a plain value, and an empty one gives "[]".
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
      {"a = 0\nb = +5\nc = -17\nd = 1_000_000\n", "a@1 = 0\nb@2 = 5\nc@3 = -17\nd@4 = 1000000\n"},
      // Integers reach their options in decimal, whatever base TOML wrote them in.
      {"a = 0x10\nb = 0o17\nc = 0b101\nd = 9_223_372_036_854_775_807",
       "a@1 = 16\nb@2 = 15\nc@3 = 5\nd@4 = 9223372036854775807\n"},
      {"a = \"\"\"\nfirst\nsecond\"\"\"\nb = '''x'''", "a@1 = \"first\nsecond\"\nb@4 = \"x\"\n"},
      // The file's order, not the keys' (toml++ keeps a table's keys sorted).
      {"zeta = 1\nalpha = 2\n\"middle\" = 3", "zeta@1 = 1\nalpha@2 = 2\nmiddle@3 = 3\n"},
      {"proxy-protocol = true\nother = false", "proxy-protocol@1 = true\nother@2 = false\n"},
      {"allow = [\"a:1\", 'b:2']", "allow@1 = [\"a:1\", \"b:2\"]\n"},
      {"allow = [\n  \"a:1\",  # first\n\n  \"b:2\", # trailing comma\n]\nthreads = 2\n",
       "allow@1 = [\"a:1\", \"b:2\"]\nthreads@6 = 2\n"},
      {"allow = []\nx = [ ]", "allow@1 = []\nx@2 = []\n"},
      {"mixed = [1, \"two\", true]", "mixed@1 = [1, \"two\", true]\n"},
  };
  for (const auto& c : cases) {
    // Printed only when a check in this iteration fails, to tell which row of the table it was.
    INFO(c.text);
    const auto entries = read_config_text(c.text);
    // FAIL ends the test case here, so the dereference below is reached only with a value present.
    if (!entries) FAIL(fmt::format("{:#}", entries.error()));
    CHECK(render(*entries) == c.read);
  }
}

// The line in a refusal has two sources: toml++'s error position when the text does not parse, and
// the key's own line when it parses but no option could take the value. The comparison is exact,
// so a toml++ release that rewords its descriptions fails these cases even if the same text is
// still refused.
TEST_CASE("config_file::tests::refuses_what_it_cannot_read_with_the_line") {
  struct Case {
    std::string text;
    std::string error;
  };
  // The fixed tail of scalar_value's message. What precedes it is the parsed value printed back,
  // not the source text, which is why 1e3 is expected as 1000.0.
  const std::string value_hint =
      " is not a value here: write a string in quotes (\"...\"), an integer, or true or false";
  const std::vector<Case> cases = {
      // Not TOML: toml++'s description, on the line it names.
      {"listen \"0.0.0.0:8080\"",
       "line 1: Error while parsing key-value pair: expected '=', saw '\"'"},
      {"= 1",
       "line 1: Error while parsing root table: expected keys, tables, whitespace or comments, "
       "saw '='"},
      {"a = # nothing", "line 1: Error while parsing key-value pair: expected value, saw '#'"},
      {"\n\nlisten = 0.0.0.0:8080",
       "line 3: Error while parsing floating-point: expected decimal digit or exponent, saw '.'"},
      {"a = 010", "line 1: Error while parsing decimal integer: leading zeroes are prohibited"},
      {"a = 99999999999999999999",
       "line 1: Error while parsing decimal integer: '99999999999999999999' is not representable "
       "in 64 bits"},
      {"a = yes", "line 1: Error while parsing value: could not determine value type"},
      {"a = \"x\ny\"",
       "line 1: Error while parsing string: unescaped control characters other than TAB (U+0009) "
       "are explicitly prohibited"},
      {"a = \"x\" y",
       "line 1: Error while parsing key-value pair: expected a comment or whitespace, saw 'y'"},
      {"a = \"\\q\"", "line 1: Error while parsing string: unknown escape sequence '\\q'"},
      {"a = \"\\uD800\"",
       "line 1: Error while parsing unicode scalar sequence: unicode surrogates (U+D800 - U+DFFF) "
       "are explicitly prohibited"},
      {"# x\x7f",
       "line 1: Error while parsing comment: control characters other than TAB (U+0009) are "
       "explicitly prohibited in comments"},
      {"a = 1\nb = \"\xff\"", "line 2: Encountered invalid utf-8 sequence"},
      {"a = \"\xED\xA0\x80\"", "line 1: Encountered invalid utf-8 sequence"},
      {"listen = \"a\"\nthreads = 2\nlisten = \"b\"",
       "line 3: Error while parsing key-value pair: cannot redefine existing string 'listen'"},
      // An array left open must not take in the lines after it.
      {"allow = [\"a:1\",\n  \"b:2\"\nmax-connections = 100\n",
       "line 3: Error while parsing array: expected comma or closing ']', saw 'm'"},
      {"allow = [\"a:1\",\nmax-connections = 100\n",
       "line 2: Error while parsing value: could not determine value type"},
      {"threads = 1\nallow = [\"a:1\",\n",
       "line 2: Error while parsing array: encountered end-of-file"},
      // TOML, but nothing an option takes.
      {"a = 1.5", "line 1: 1.5" + value_hint},
      {"a = inf", "line 1: inf" + value_hint},
      {"\na = 1979-05-27", "line 2: 1979-05-27" + value_hint},
      {"a = 07:32:00", "line 1: 07:32:00" + value_hint},
      {"allow = [\"a:1\", 1e3]", "line 1: 1000.0" + value_hint},
      {"threads = 2\n[bridge]\nlisten = \"x\"",
       "line 2: tables ([name]) are not used: every key goes at the top level"},
      {"  [[bridge]]\n  listen = \"x\"",
       "line 1: tables ([name]) are not used: every key goes at the top level"},
      {"threads = 2\nbridge.listen = \"x\"", "line 2: dotted keys (a.b = ...) are not used"},
      {"a = {x = 1}", "line 1: inline tables ({...}) are not used"},
      {"a = [{x = 1}]", "line 1: inline tables ({...}) are not used"},
      {"a = [[1]]", "line 1: arrays inside arrays are not used"},
  };
  for (const auto& c : cases) {
    INFO(c.text);
    const auto entries = read_config_text(c.text);
    // Has to stop the test when the text was accepted, since error() may be called only on a
    // result that holds no value.
    REQUIRE_FALSE(entries);
    CHECK(fmt::format("{:#}", entries.error()) == c.error);
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::cli::tests
