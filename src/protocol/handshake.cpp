#include "protocol/handshake.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <exception>
#include <iterator>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/json_object.hpp"

namespace tavrik_wsbridge::protocol {
namespace {

// ---------------------------------------------------------------------------------------------
// Record layout: each record lists its fields once, in declaration order, as JSON key and
// member. The reader's shape (names, kinds, required or not), the assignment of what was read
// to the members, and the writer all come from that one list, so a field cannot be added to
// one of them and not the others.

template <class T>
struct FieldType;
template <>
struct FieldType<std::uint16_t> {
  static constexpr JsonKind kind = JsonKind::u16;
};
template <>
struct FieldType<std::uint32_t> {
  static constexpr JsonKind kind = JsonKind::u32;
};
template <>
struct FieldType<bool> {
  static constexpr JsonKind kind = JsonKind::boolean;
};
template <>
struct FieldType<std::string> {
  static constexpr JsonKind kind = JsonKind::string;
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
  static constexpr JsonKind kind = FieldType<typename Optional<T>::value_type>::kind;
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

template <class Fields>
constexpr auto reader_fields(const Fields& fields) {
  return std::apply(
      [](const auto&... field) {
        return std::array<JsonField, sizeof...(field)>{
            JsonField{field.name, std::remove_cvref_t<decltype(field)>::kind,
                      std::remove_cvref_t<decltype(field)>::required}...};
      },
      fields);
}

// Both messages are also read in the positional form; an unknown key may repeat.
constexpr auto client_reader_fields = reader_fields(client_fields);
constexpr JsonShape client_shape{"ClientHello", client_reader_fields, true, false};
constexpr auto server_reader_fields = reader_fields(server_fields);
constexpr JsonShape server_shape{"ServerHello", server_reader_fields, true, false};

// A field's value as the member's type. Narrowing is safe: the reader range-checked each
// integer against its field's kind, and a required field's value is known to be there.
template <class T>
T take(std::optional<JsonValue>& value) {
  if constexpr (Optional<T>::optional) {
    if (!value) return std::nullopt;
    return take<typename Optional<T>::value_type>(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::get<bool>(*value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::move(std::get<std::string>(*value));
  } else {
    return static_cast<T>(std::get<std::uint64_t>(*value));
  }
}

// Reads a record: the values of its fields, each moved into its member.
template <class Record, class Fields>
Result<Record> read_record(std::string_view text, const JsonShape& shape, const Fields& fields) {
  auto values = read_json_object(text, shape);
  if (!values) return std::unexpected(std::move(values.error()));
  Record record;
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        ((record.*field.member =
              take<std::remove_cvref_t<decltype(record.*field.member)>>((*values)[index++])),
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
    out_ += json_quoted(text);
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
    out_ += json_quoted(name);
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
