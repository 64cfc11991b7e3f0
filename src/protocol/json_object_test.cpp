// The reader's typed fields, the positional form and its messages are checked through the
// handshake's records (handshake_test.cpp); here, what the token reader relies on: fields of
// any kind, every key unique, the object form alone.
#include "protocol/json_object.hpp"

#include <fmt/format.h>

#include <array>
#include <catch2/catch.hpp>
#include <string>
#include <vector>

namespace tavrik_wsbridge::protocol {
namespace {

std::string render(const std::optional<JsonValue>& value) {
  if (!value) return "-";
  struct Render {
    std::string operator()(JsonNull) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("bool {}", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("i64 {}", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("u64 {}", u); }
    std::string operator()(double d) const { return fmt::format("f64 {}", d); }
    std::string operator()(const std::string& s) const { return "str " + json_quoted(s); }
    std::string operator()(JsonNested) const { return "nested"; }
  };
  return std::visit(Render{}, *value);
}

// "a=<value> b=<value>", or the error.
std::string outcome(std::string_view text) {
  static constexpr std::array<JsonField, 2> fields = {JsonField{"a"}, JsonField{"b"}};
  static constexpr JsonShape shape{"Pair", fields, false, true};
  const auto read = read_json_object(text, shape);
  if (!read) return read.error().message();
  REQUIRE(read->size() == 2);
  return fmt::format("a={} b={}", render((*read)[0]), render((*read)[1]));
}

TEST_CASE("protocol::tests::json_object_any_fields_and_unique_keys") {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      // A field of any kind takes each value as it is; integers from 0 up come as u64.
      {R"({"a":null,"b":true})", "a=null b=bool true"},
      {R"({"a":-1,"b":0})", "a=i64 -1 b=u64 0"},
      {R"({"a":-9223372036854775808,"b":18446744073709551615})",
       "a=i64 -9223372036854775808 b=u64 18446744073709551615"},
      {R"({"a":1.5,"b":1e3})", "a=f64 1.5 b=f64 1000"},
      {R"({"a":"x\u00e9","b":{"c":[1,{"a":2}]}})", "a=str \"x\xc3\xa9\" b=nested"},
      {R"({"a":[],"z":1})", "a=nested b=-"},
      {R"({})", "a=- b=-"},
      // Every key once, unknown ones and escaped spellings too; deeper objects are their own.
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"z":1,"a":2,"z":3})", "duplicate field `z`"},
      {R"({"\u0061":1,"a":2})", "duplicate field `a`"},
      {R"({"a":{"z":1,"z":2},"b":[{"z":1,"z":2}]})", "a=nested b=nested"},
      // An object and nothing else.
      {R"([1,2])", "invalid type: sequence, expected struct Pair"},
      {R"("a")", R"(invalid type: string "a", expected struct Pair)"},
      {R"({"a":1} {"b":2})", "trailing characters"},
      {R"({"a":1)", "incomplete JSON"},
  };
  for (const auto& c : cases) {
    INFO(c.text);
    CHECK(outcome(c.text) == c.outcome);
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::protocol
