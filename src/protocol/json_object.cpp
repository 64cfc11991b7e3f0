#include "protocol/json_object.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/errc.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <set>
#include <utility>

namespace tavrik_wsbridge::protocol {
namespace {

namespace json = boost::json;

std::string_view json_kind_expectation(JsonKind kind) {
  switch (kind) {
    case JsonKind::u16:
      return "u16";
    case JsonKind::u32:
      return "u32";
    case JsonKind::boolean:
      return "a boolean";
    case JsonKind::string:
      return "a string";
    case JsonKind::any:
      break;
  }
  return "a value";
}

std::uint64_t json_kind_max(JsonKind kind) {
  return kind == JsonKind::u16 ? std::numeric_limits<std::uint16_t>::max()
                               : std::numeric_limits<std::uint32_t>::max();
}

std::string describe_json_double(double d) {
  std::string text = fmt::format("{}", d);
  // Show 3.0 as a float, not as something that reads like an integer.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string describe_json_value(const JsonValue& value) {
  struct Describe {
    std::string operator()(JsonNull) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(double d) const {
      return fmt::format("floating point `{}`", describe_json_double(d));
    }
    std::string operator()(const std::string& s) const { return "string " + json_quoted(s); }
    std::string operator()(JsonNested) const { return "map"; }
  };
  return std::visit(Describe{}, value);
}

// A SAX handler for boost::json::basic_parser. It sees every key, so a repeated field is
// caught (a DOM parse would silently keep the last one), judges each value as it arrives, and
// never builds a tree: the values of unknown keys are skipped by depth alone.
class ObjectReader {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit ObjectReader(const JsonShape& shape)
      : shape_(shape), values_(shape.fields.size()), seen_(shape.fields.size(), false) {}

  // The reader's own complaint, if it stopped the parse; the parser's code is then a stand-in.
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  [[nodiscard]] JsonFields& values() { return values_; }

  bool on_document_begin(json::error_code& /*ec*/) { return true; }
  bool on_document_end(json::error_code& /*ec*/) { return true; }

  bool on_object_begin(json::error_code& ec) { return begin_container(Form::object, "map", ec); }
  bool on_object_end(std::size_t /*n*/, json::error_code& ec) { return end_container(ec); }
  bool on_array_begin(json::error_code& ec) { return begin_container(Form::array, "sequence", ec); }
  bool on_array_end(std::size_t /*n*/, json::error_code& ec) { return end_container(ec); }

  bool on_key_part(json::string_view s, std::size_t /*n*/, json::error_code& /*ec*/) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t /*n*/, json::error_code& ec) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    std::string key = std::exchange(key_, {});
    current_ = index_of(key);
    if (shape_.unique_keys && !keys_.insert(key).second) {
      return fail(ec, fmt::format("duplicate field `{}`", key));
    }
    if (current_ == npos) return true;
    if (seen_[current_]) {
      return fail(ec, fmt::format("duplicate field `{}`", shape_.fields[current_].name));
    }
    seen_[current_] = true;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t /*n*/, json::error_code& /*ec*/) {
    if (depth_ <= 1) text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t /*n*/, json::error_code& ec) {
    if (depth_ > 1) return true;
    text_.append(s.data(), s.size());
    return scalar(std::exchange(text_, {}), ec);
  }

  bool on_number_part(json::string_view /*s*/, json::error_code& /*ec*/) { return true; }
  bool on_int64(std::int64_t i, json::string_view /*s*/, json::error_code& ec) {
    // Non-negative integers always come as std::uint64_t, whichever the parser picked.
    if (i >= 0) return depth_ > 1 || scalar(static_cast<std::uint64_t>(i), ec);
    return depth_ > 1 || scalar(i, ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view /*s*/, json::error_code& ec) {
    return depth_ > 1 || scalar(u, ec);
  }
  bool on_double(double d, json::string_view /*s*/, json::error_code& ec) {
    return depth_ > 1 || scalar(d, ec);
  }
  bool on_bool(bool b, json::error_code& ec) { return depth_ > 1 || scalar(b, ec); }
  bool on_null(json::error_code& ec) { return depth_ > 1 || scalar(JsonNull{}, ec); }

  // Comments are refused by the parser's default options; nothing to do if they ever arrive.
  bool on_comment_part(json::string_view /*s*/, json::error_code& /*ec*/) { return true; }
  bool on_comment(json::string_view /*s*/, json::error_code& /*ec*/) { return true; }

 private:
  enum class Form { none, object, array };
  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

  [[nodiscard]] std::size_t index_of(std::string_view key) const {
    for (std::size_t i = 0; i < shape_.fields.size(); ++i) {
      if (shape_.fields[i].name == key) return i;
    }
    return npos;
  }

  // The field a value at depth 1 belongs to, or npos when it is skipped. In the array form
  // each call consumes one element position.
  std::size_t next_target() {
    if (form_ == Form::object) return current_;
    const std::size_t index = count_++;
    return index < shape_.fields.size() ? index : npos;
  }

  bool fail(json::error_code& ec, std::string message) {
    failure_ = std::move(message);
    // The parser needs a failing code or it reports the stop as "incomplete JSON".
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  bool invalid_type(json::error_code& ec, std::string_view what, std::string_view expected) {
    return fail(ec, fmt::format("invalid type: {}, expected {}", what, expected));
  }

  bool invalid_record_type(json::error_code& ec, std::string_view what) {
    return invalid_type(ec, what, fmt::format("struct {}", shape_.name));
  }

  bool begin_container(Form form, std::string_view what, json::error_code& ec) {
    if (depth_ == 0) {
      if (form == Form::array && !shape_.positional) return invalid_record_type(ec, what);
      form_ = form;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      const std::size_t index = next_target();
      if (index != npos) {
        const JsonKind kind = shape_.fields[index].kind;
        if (kind != JsonKind::any) return invalid_type(ec, what, json_kind_expectation(kind));
        values_[index] = JsonNested{};
      }
    }
    ++depth_;
    return true;
  }

  bool end_container(json::error_code& ec) {
    --depth_;
    return depth_ > 0 || finish(ec);
  }

  bool scalar(JsonValue value, json::error_code& ec) {
    if (depth_ == 0) return invalid_record_type(ec, describe_json_value(value));
    const std::size_t index = next_target();
    if (index == npos) return true;
    return store(index, std::move(value), ec);
  }

  bool store(std::size_t index, JsonValue value, json::error_code& ec) {
    const JsonField& field = shape_.fields[index];
    std::optional<JsonValue>& slot = values_[index];
    if (field.kind == JsonKind::any) {
      slot = std::move(value);
      return true;
    }
    const std::string_view expected = json_kind_expectation(field.kind);
    if (std::holds_alternative<JsonNull>(value)) {
      // null stands for an absent optional; a required field has no absent form.
      return !field.required || invalid_type(ec, "null", expected);
    }
    switch (field.kind) {
      case JsonKind::u16:
      case JsonKind::u32: {
        if (const auto* i = std::get_if<std::int64_t>(&value)) {
          return fail(ec, fmt::format("invalid value: integer `{}`, expected {}", *i, expected));
        }
        const auto* number = std::get_if<std::uint64_t>(&value);
        if (number == nullptr) return invalid_type(ec, describe_json_value(value), expected);
        if (*number > json_kind_max(field.kind)) {
          return fail(ec,
                      fmt::format("invalid value: integer `{}`, expected {}", *number, expected));
        }
        slot = std::move(value);
        return true;
      }
      case JsonKind::boolean:
        if (!std::holds_alternative<bool>(value)) {
          return invalid_type(ec, describe_json_value(value), expected);
        }
        slot = std::move(value);
        return true;
      case JsonKind::string:
        if (!std::holds_alternative<std::string>(value)) {
          return invalid_type(ec, describe_json_value(value), expected);
        }
        slot = std::move(value);
        return true;
      case JsonKind::any:
        break;
    }
    return invalid_type(ec, describe_json_value(value), expected);
  }

  // The top-level value ended: check the length of the array form, then the required fields
  // in the shape's order.
  bool finish(json::error_code& ec) {
    const auto& fields = shape_.fields;
    if (form_ == Form::array) {
      std::size_t min_length = 0;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required) min_length = i + 1;
      }
      if (count_ < min_length || count_ > fields.size()) {
        return fail(ec, fmt::format("invalid length {}, expected struct {} with {} elements",
                                    count_, shape_.name, fields.size()));
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !values_[i]) {
        return fail(ec, fmt::format("missing field `{}`", fields[i].name));
      }
    }
    return true;
  }

  const JsonShape& shape_;
  JsonFields values_;
  // Which fields' keys were met (object form), even when their value was null.
  std::vector<bool> seen_;
  // Every key met, when each must be unique.
  std::set<std::string, std::less<>> keys_;
  std::optional<std::string> failure_;
  Form form_ = Form::none;
  // 0 before the top-level value, 1 inside it (its fields), deeper inside skipped values.
  std::size_t depth_ = 0;
  std::size_t current_ = npos;  // field of the last key (object form)
  std::size_t count_ = 0;       // elements begun so far (array form)
  std::string key_;
  std::string text_;
};

}  // namespace

Result<JsonFields> read_json_object(std::string_view text, const JsonShape& shape) {
  try {
    json::basic_parser<ObjectReader> parser(json::parse_options{}, shape);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (const auto& failure = parser.handler().failure()) return error::fail(*failure);
    if (ec) return error::fail(ec.message());
    // The parser consumes the whitespace after the value and stops at the first other
    // character, so anything left unread is trailing garbage.
    if (used < text.size()) return error::fail("trailing characters");
    return std::move(parser.handler().values());
  } catch (const std::exception& e) {
    return error::fail(e.what());
  }
}

std::string json_quoted(std::string_view text) {
  return json::serialize(json::string_view(text.data(), text.size()));
}

}  // namespace tavrik_wsbridge::protocol
