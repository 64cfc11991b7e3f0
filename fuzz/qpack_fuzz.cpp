// encode_qpack_field_section on fields cut from arbitrary bytes: the input split at each 0x00
// into name, value, name, value...; a piece that starts with 0x01 stands for the static table's
// entry at the next byte's index, so static entries mix with literals. The section begins with
// the two zero bytes that say no dynamic table is used; nghttp3's decoder (no dynamic table, as
// the bridge announces) reads back the same fields in the same order and nothing after them;
// a field alone is written as an index (one or two bytes) exactly when the static table holds
// both its name and its value. Names are cut to nghttp3's 256-byte limit.
#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/qpack.hpp"

namespace {

using namespace tavrik_wsbridge::protocol;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t NGHTTP3_MAX_NAME_BYTES = 256;
constexpr std::size_t STATIC_ENTRIES = 99;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "qpack_fuzz: property broken: %s\n", what);
  std::abort();
}

// The fields nghttp3 reads from `section`; `ok` false when it refuses it.
struct Decoded {
  Fields fields;
  bool ok = false;
};

Decoded decode(std::span<const std::uint8_t> section) {
  Decoded out;
  nghttp3_qpack_decoder* decoder = nullptr;
  nghttp3_qpack_stream_context* stream = nullptr;
  require(nghttp3_qpack_decoder_new(&decoder, 0, 0, nghttp3_mem_default()) == 0, "decoder");
  require(nghttp3_qpack_stream_context_new(&stream, 0, nghttp3_mem_default()) == 0, "context");
  const auto text = [](nghttp3_rcbuf* buffer) {
    const nghttp3_vec vec = nghttp3_rcbuf_get_buf(buffer);
    return std::string(reinterpret_cast<const char*>(vec.base), vec.len);
  };
  while (true) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
    const auto read = nghttp3_qpack_decoder_read_request(decoder, stream, &nv, &flags,
                                                         section.data(), section.size(), 1);
    if (read < 0) break;
    section = section.subspan(static_cast<std::size_t>(read));
    const bool emitted = (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) != 0;
    if (emitted) {
      out.fields.emplace_back(text(nv.name), text(nv.value));
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) != 0) {
      out.ok = section.empty();
      break;
    }
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) != 0 || (read == 0 && !emitted)) break;
  }
  nghttp3_qpack_stream_context_del(stream);
  nghttp3_qpack_decoder_del(decoder);
  return out;
}

// The static table as nghttp3 knows it, each entry read from its index alone.
const Fields& static_table() {
  static const Fields table = [] {
    Fields entries;
    for (std::size_t index = 0; index < STATIC_ENTRIES; ++index) {
      const auto i = static_cast<std::uint8_t>(index);
      const std::vector<std::uint8_t> indexed =
          index < 63
              ? std::vector<std::uint8_t>{0x00, 0x00, static_cast<std::uint8_t>(0xC0 | i)}
              : std::vector<std::uint8_t>{0x00, 0x00, 0xFF, static_cast<std::uint8_t>(i - 63)};
      const auto decoded = decode(indexed);
      require(decoded.ok && decoded.fields.size() == 1, "nghttp3 knows every static index");
      entries.push_back(decoded.fields.front());
    }
    return entries;
  }();
  return table;
}

bool in_static_table(const std::pair<std::string, std::string>& field) {
  return std::ranges::find(static_table(), field) != static_table().end();
}

Fields fields_of(std::string_view input) {
  std::vector<std::string> pieces;
  while (true) {
    const auto end = input.find('\0');
    pieces.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  Fields fields;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (piece.size() >= 2 && piece[0] == '\x01') {
      fields.push_back(static_table()[static_cast<std::uint8_t>(piece[1]) % STATIC_ENTRIES]);
      continue;
    }
    if (i + 1 == pieces.size()) {
      if (!piece.empty()) fields.emplace_back(piece.substr(0, NGHTTP3_MAX_NAME_BYTES), "");
      break;
    }
    fields.emplace_back(piece.substr(0, NGHTTP3_MAX_NAME_BYTES), pieces[i + 1]);
    ++i;
  }
  return fields;
}

Bytes encoded(const Fields& fields) {
  std::vector<QpackField> views;
  for (const auto& [name, value] : fields) views.emplace_back(name, value);
  return encode_qpack_field_section(views);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fields fields = fields_of({reinterpret_cast<const char*>(data), size});
  const auto section = encoded(fields);
  require(section.size() >= 2 && section[0] == 0x00 && section[1] == 0x00,
          "no dynamic table referred to");
  const auto decoded = decode(section);
  require(decoded.ok, "nghttp3 reads the section whole");
  require(decoded.fields == fields, "the same fields in the same order");

  for (const auto& field : fields) {
    const auto alone = encoded(Fields{field});
    const bool indexed = alone.size() <= 4 && (alone[2] & 0xC0) == 0xC0;
    require(indexed == in_static_table(field), "indexed exactly when in the static table");
    if (!indexed) {
      require(alone.size() >= 4 + field.first.size() + field.second.size(), "written out whole");
      require((alone[2] & 0xF8) == 0x20, "a literal name, N and H clear");
    }
  }
  return 0;
}
