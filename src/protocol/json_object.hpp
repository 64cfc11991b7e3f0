// The strict reader of a JSON object that the system's messages and tokens are written in: the
// fields a caller asks for, each read as the kind it says, a repeated field refused (a parser
// that kept the last one, or the first, could read a message otherwise than its sender's or
// another reader's), nothing after the value. Pure: the caller brings the text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace tavrik_wsbridge::protocol {

struct JsonNull {
  friend bool operator==(JsonNull, JsonNull) = default;
};
// An object or an array: what is inside is skipped.
struct JsonNested {
  friend bool operator==(JsonNested, JsonNested) = default;
};
// A value as the reader hands it over. Integers come as std::int64_t when negative and as
// std::uint64_t otherwise (up to 2^64 - 1); anything else numeric as double.
using JsonValue =
    std::variant<JsonNull, bool, std::int64_t, std::uint64_t, double, std::string, JsonNested>;

// What a field's value must be. `any` takes every value as it is, null and nested ones too
// (the caller judges it); the others refuse what is not of their kind with the message a
// field of that type gets ("invalid type: string \"x\", expected u16"), and hand over a u16
// or u32 as a std::uint64_t within its range, a boolean as bool, a string as std::string.
enum class JsonKind { any, u16, u32, boolean, string };

struct JsonField {
  std::string_view name;
  JsonKind kind = JsonKind::any;
  // A typed field that is not required reads null as absent; a required one refuses null.
  bool required = false;
};

struct JsonShape {
  // The record's name, in messages ("expected struct ClientHello").
  std::string_view name;
  std::span<const JsonField> fields;
  // Also read the positional form, an array of the fields' values in order (at least up to
  // the last required one).
  bool positional = false;
  // Every key of the object at most once, unknown ones too; otherwise only the fields' keys
  // are checked, and an unknown key may repeat.
  bool unique_keys = false;
};

// The fields' values in the shape's order: nullopt where a field is absent (or null, for a
// typed field).
using JsonFields = std::vector<std::optional<JsonValue>>;

// Reads `text`, a JSON object (or, when the shape allows, an array) with whitespace around it,
// against `shape`: unknown keys skipped, whatever their value; required fields checked in the
// shape's order once the value has ended. Errors, the first met while reading: "duplicate field
// `host`", "invalid type: ..., expected ...", "invalid value: integer `-1`, expected u16",
// "invalid length 2, expected struct ClientHello with 4 elements", "missing field `host`", the
// JSON parser's message, or "trailing characters".
Result<JsonFields> read_json_object(std::string_view text, const JsonShape& shape);

// `text` as a JSON string, quotes and escapes included.
std::string json_quoted(std::string_view text);

}  // namespace tavrik_wsbridge::protocol
