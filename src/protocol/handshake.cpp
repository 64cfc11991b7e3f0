#include "protocol/handshake.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/errc.hpp>
#include <cstddef>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavrik_wsbridge::protocol {
namespace {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------------
// Record layout: each record lists its fields once, in declaration order, as JSON key and
// member. The reader's shape (names, kinds, required or not), the assignment of what was read
// to the members, and the writer all come from that one list, so a field cannot be added to
// one of them and not the others.

enum class Kind { u16, u32, boolean, string };

template <class T>
struct FieldType;
template <>
struct FieldType<std::uint16_t> {
  static constexpr Kind kind = Kind::u16;
};
template <>
struct FieldType<std::uint32_t> {
  static constexpr Kind kind = Kind::u32;
};
template <>
struct FieldType<bool> {
  static constexpr Kind kind = Kind::boolean;
};
template <>
struct FieldType<std::string> {
  static constexpr Kind kind = Kind::string;
};

template <class T>
struct Optional {
  using value_type = T;
  static constexpr bool optional = false;
};
template <class T>
struct Optional<std::optional<T>> {
  using value_type = T;
  static constexpr bool optional = true;
};

// One field of Record: its key and the member it is read into and written from.
template <class Record, class T>
struct FieldOf {
  std::string_view name;
  T Record::*member;
  static constexpr Kind kind = FieldType<typename Optional<T>::value_type>::kind;
  static constexpr bool required = !Optional<T>::optional;
};

constexpr auto client_fields = std::tuple{
    FieldOf<ClientHello, std::uint32_t>{"v", &ClientHello::v},
    FieldOf<ClientHello, std::string>{"host", &ClientHello::host},
    FieldOf<ClientHello, std::uint16_t>{"login_port", &ClientHello::login_port},
    FieldOf<ClientHello, std::optional<std::uint16_t>>{"world_port", &ClientHello::world_port},
};

constexpr auto server_fields = std::tuple{
    FieldOf<ServerHello, std::uint32_t>{"v", &ServerHello::v},
    FieldOf<ServerHello, bool>{"ok", &ServerHello::ok},
    FieldOf<ServerHello, std::optional<std::string>>{"ip", &ServerHello::ip},
    FieldOf<ServerHello, std::optional<std::uint16_t>>{"login_port", &ServerHello::login_port},
    FieldOf<ServerHello, std::optional<std::uint16_t>>{"world_port", &ServerHello::world_port},
    FieldOf<ServerHello, std::optional<std::string>>{"error", &ServerHello::error},
};

// What the reader needs of a field.
struct Field {
  std::string_view name;
  Kind kind;
  bool required;
};

struct Shape {
  std::string_view name;  // "ClientHello"
  std::span<const Field> fields;
};

template <class Fields>
constexpr auto reader_fields(const Fields& fields) {
  return std::apply(
      [](const auto&... field) {
        return std::array<Field, sizeof...(field)>{
            Field{field.name, std::remove_cvref_t<decltype(field)>::kind,
                  std::remove_cvref_t<decltype(field)>::required}...};
      },
      fields);
}

constexpr auto client_reader_fields = reader_fields(client_fields);
constexpr Shape client_shape{"ClientHello", client_reader_fields};
constexpr auto server_reader_fields = reader_fields(server_fields);
constexpr Shape server_shape{"ServerHello", server_reader_fields};

// A field's value once read; integers are range-checked against the field before storing.
using Value = std::variant<std::uint64_t, bool, std::string>;

struct Slot {
  bool seen = false;  // the key was met (object form), even if its value was null
  std::optional<Value> value;
};

// A scalar as the parser delivered it, before it is matched against a field.
struct Null {};
using Scalar = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string>;

std::string_view expectation(Kind kind) {
  switch (kind) {
    case Kind::u16:
      return "u16";
    case Kind::u32:
      return "u32";
    case Kind::boolean:
      return "a boolean";
    case Kind::string:
      return "a string";
  }
  return "a value";
}

std::uint64_t max_of(Kind kind) {
  return kind == Kind::u16 ? std::numeric_limits<std::uint16_t>::max()
                           : std::numeric_limits<std::uint32_t>::max();
}

std::string quoted(std::string_view text) {
  return json::serialize(json::string_view(text.data(), text.size()));
}

std::string describe_double(double d) {
  std::string text = fmt::format("{}", d);
  // Show 3.0 as a float, not as something that reads like an integer.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string describe(const Scalar& scalar) {
  struct Describe {
    std::string operator()(Null) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(double d) const {
      return fmt::format("floating point `{}`", describe_double(d));
    }
    std::string operator()(const std::string& s) const { return "string " + quoted(s); }
  };
  return std::visit(Describe{}, scalar);
}

// ---------------------------------------------------------------------------------------------
// Reader: a SAX handler for boost::json::basic_parser. It sees every key, so a repeated field
// is caught (a DOM parse would silently keep the last one), and it never builds a tree: the
// values of unknown keys are skipped by depth alone.

class RecordHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit RecordHandler(const Shape& shape) : shape_(shape), slots_(shape.fields.size()) {}

  // The record's own complaint, if it stopped the parse; the parser's code is then a stand-in.
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  [[nodiscard]] std::vector<Slot>& slots() { return slots_; }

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
    current_ = index_of(key_);
    key_.clear();
    if (current_ == npos) return true;
    Slot& slot = slots_[current_];
    if (slot.seen) {
      return fail(ec, fmt::format("duplicate field `{}`", shape_.fields[current_].name));
    }
    slot.seen = true;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t /*n*/, json::error_code& /*ec*/) {
    if (depth_ <= 1) text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t /*n*/, json::error_code& ec) {
    if (depth_ > 1) return true;
    text_.append(s.data(), s.size());
    std::string text = std::exchange(text_, {});
    return scalar(std::move(text), ec);
  }

  bool on_number_part(json::string_view /*s*/, json::error_code& /*ec*/) { return true; }
  bool on_int64(std::int64_t i, json::string_view /*s*/, json::error_code& ec) {
    return depth_ > 1 || scalar(i, ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view /*s*/, json::error_code& ec) {
    return depth_ > 1 || scalar(u, ec);
  }
  bool on_double(double d, json::string_view /*s*/, json::error_code& ec) {
    return depth_ > 1 || scalar(d, ec);
  }
  bool on_bool(bool b, json::error_code& ec) { return depth_ > 1 || scalar(b, ec); }
  bool on_null(json::error_code& ec) { return depth_ > 1 || scalar(Null{}, ec); }

  // Comments are refused by the parser's default options; nothing to do if they ever arrive.
  bool on_comment_part(json::string_view /*s*/, json::error_code& /*ec*/) { return true; }
  bool on_comment(json::string_view /*s*/, json::error_code& /*ec*/) { return true; }

 private:
  enum class Form { none, object, array };
  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

  std::size_t index_of(std::string_view key) const {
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
      form_ = form;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      const std::size_t index = next_target();
      if (index != npos) return invalid_type(ec, what, expectation(shape_.fields[index].kind));
    }
    ++depth_;
    return true;
  }

  bool end_container(json::error_code& ec) {
    --depth_;
    return depth_ > 0 || finish(ec);
  }

  bool scalar(Scalar value, json::error_code& ec) {
    if (depth_ == 0) return invalid_record_type(ec, describe(value));
    const std::size_t index = next_target();
    if (index == npos) return true;
    return store(index, std::move(value), ec);
  }

  bool store(std::size_t index, Scalar value, json::error_code& ec) {
    const Field& field = shape_.fields[index];
    const std::string_view expected = expectation(field.kind);
    if (std::holds_alternative<Null>(value)) {
      // null stands for an absent optional; a required field has no absent form.
      return !field.required || invalid_type(ec, "null", expected);
    }
    Slot& slot = slots_[index];
    switch (field.kind) {
      case Kind::u16:
      case Kind::u32: {
        std::uint64_t number = 0;
        if (const auto* i = std::get_if<std::int64_t>(&value)) {
          if (*i < 0) {
            return fail(ec, fmt::format("invalid value: integer `{}`, expected {}", *i, expected));
          }
          number = static_cast<std::uint64_t>(*i);
        } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
          number = *u;
        } else {
          return invalid_type(ec, describe(value), expected);
        }
        if (number > max_of(field.kind)) {
          return fail(ec,
                      fmt::format("invalid value: integer `{}`, expected {}", number, expected));
        }
        slot.value = number;
        return true;
      }
      case Kind::boolean:
        if (const auto* b = std::get_if<bool>(&value)) {
          slot.value = *b;
          return true;
        }
        return invalid_type(ec, describe(value), expected);
      case Kind::string:
        if (auto* s = std::get_if<std::string>(&value)) {
          slot.value = std::move(*s);
          return true;
        }
        return invalid_type(ec, describe(value), expected);
    }
    return invalid_type(ec, describe(value), expected);
  }

  // The top-level value ended: check the length of the array form, then the required fields
  // in declaration order.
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
      if (fields[i].required && !slots_[i].value) {
        return fail(ec, fmt::format("missing field `{}`", fields[i].name));
      }
    }
    return true;
  }

  const Shape& shape_;
  std::vector<Slot> slots_;
  std::optional<std::string> failure_;
  Form form_ = Form::none;
  // 0 before the top-level value, 1 inside it (its fields), deeper inside skipped values.
  std::size_t depth_ = 0;
  std::size_t current_ = npos;  // field of the last key (object form)
  std::size_t count_ = 0;       // elements begun so far (array form)
  std::string key_;
  std::string text_;
};

// Reads one record's fields; the caller assembles the record from the slots, each of which
// the handler has already checked for type and range.
Result<std::vector<Slot>> read_slots(std::string_view text, const Shape& shape) {
  try {
    json::basic_parser<RecordHandler> parser(json::parse_options{}, shape);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (const auto& failure = parser.handler().failure()) return error::fail(*failure);
    if (ec) return error::fail(ec.message());
    // The parser consumes the whitespace after the value and stops at the first other
    // character, so anything left unread is trailing garbage.
    if (used < text.size()) return error::fail("trailing characters");
    return std::move(parser.handler().slots());
  } catch (const std::exception& e) {
    return error::fail(e.what());
  }
}

// A slot's value as the member's type. Narrowing is safe: store() range-checked each integer
// against its field's kind, and a required field's slot is known to be filled.
template <class T>
T take(Slot& slot) {
  if constexpr (Optional<T>::optional) {
    if (!slot.value) return std::nullopt;
    return take<typename Optional<T>::value_type>(slot);
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::get<bool>(*slot.value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::move(std::get<std::string>(*slot.value));
  } else {
    return static_cast<T>(std::get<std::uint64_t>(*slot.value));
  }
}

// Reads a record: the slots of its fields, each moved into its member.
template <class Record, class Fields>
Result<Record> read_record(std::string_view text, const Shape& shape, const Fields& fields) {
  auto slots = read_slots(text, shape);
  if (!slots) return std::unexpected(std::move(slots.error()));
  Record record;
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        ((record.*field.member =
              take<std::remove_cvref_t<decltype(record.*field.member)>>((*slots)[index++])),
         ...);
      },
      fields);
  return record;
}

// ---------------------------------------------------------------------------------------------
// Writer.

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    std::uint32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
      least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Builds one compact object; fields are written in the order they are added.
class ObjectWriter {
 public:
  ObjectWriter() { out_.push_back('{'); }

  void field(std::string_view name, std::uint64_t number) {
    key(name);
    fmt::format_to(std::back_inserter(out_), "{}", number);
  }
  void field(std::string_view name, bool flag) {
    key(name);
    out_ += flag ? "true" : "false";
  }
  void field(std::string_view name, std::string_view text) {
    if (!is_valid_utf8(text)) {
      if (!failure_) failure_ = fmt::format("field `{}` is not valid UTF-8", name);
      return;
    }
    key(name);
    out_ += quoted(text);
  }
  void field(std::string_view name, std::uint16_t number) { field(name, std::uint64_t{number}); }
  void field(std::string_view name, std::uint32_t number) { field(name, std::uint64_t{number}); }
  void field(std::string_view name, const std::string& text) {
    field(name, std::string_view(text));
  }
  // An absent optional is left out.
  template <class T>
  void field(std::string_view name, const std::optional<T>& value) {
    if (value) field(name, *value);
  }

  // Every field of a record, in its list's order.
  template <class Record, class Fields>
  void record(const Record& record, const Fields& fields) {
    std::apply([&](const auto&... each) { (field(each.name, record.*each.member), ...); }, fields);
  }

  Result<std::string> finish() && {
    if (failure_) return error::fail(std::move(*failure_));
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void key(std::string_view name) {
    if (out_.size() > 1) out_.push_back(',');
    out_ += quoted(name);
    out_.push_back(':');
  }

  std::string out_;
  std::optional<std::string> failure_;
};

}  // namespace

Result<std::string> ClientHello::to_json() const {
  try {
    ObjectWriter writer;
    writer.record(*this, client_fields);
    return std::move(writer).finish();
  } catch (const std::exception& e) {
    return error::fail(e.what());
  }
}

Result<ClientHello> ClientHello::from_json(std::string_view text) {
  return read_record<ClientHello>(text, client_shape, client_fields);
}

ServerHello ServerHello::success(const boost::asio::ip::address& ip, std::uint16_t login_port,
                                 std::uint16_t world_port) {
  ServerHello hello;
  hello.ok = true;
  if (ip.is_v6()) {
    // The peer gets the bare address: rebuilding it from its bytes drops any scope id,
    // which to_string would otherwise append as "%eth0". The system's inet_ntop already
    // writes the RFC 5952 form (lower case, longest zero run compressed, ::ffff:a.b.c.d).
    hello.ip = boost::asio::ip::address_v6(ip.to_v6().to_bytes()).to_string();
  } else {
    hello.ip = ip.to_string();
  }
  hello.login_port = login_port;
  hello.world_port = world_port;
  return hello;
}

ServerHello ServerHello::failure(std::string error) {
  ServerHello hello;
  hello.ok = false;
  hello.error = std::move(error);
  return hello;
}

Result<std::string> ServerHello::to_json() const {
  try {
    ObjectWriter writer;
    writer.record(*this, server_fields);
    return std::move(writer).finish();
  } catch (const std::exception& e) {
    return error::fail(e.what());
  }
}

Result<ServerHello> ServerHello::from_json(std::string_view text) {
  return read_record<ServerHello>(text, server_shape, server_fields);
}

}  // namespace tavrik_wsbridge::protocol
