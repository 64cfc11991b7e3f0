#include "protocol/qpack.hpp"

#include <fmt/format.h>
#include <nghttp3/nghttp3.h>

#include <catch2/catch.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hex.hpp"

namespace tavrik_wsbridge::protocol {
namespace {

using checks::hex_text;
using DecodedFields = std::vector<std::pair<std::string, std::string>>;

// The field section as nghttp3's QPACK decoder reads it, with no dynamic table (as the bridge
// announces): the fields in order, or the decoder's error.
Result<DecodedFields> nghttp3_decoded(std::span<const std::uint8_t> section) {
  nghttp3_qpack_decoder* raw_decoder = nullptr;
  REQUIRE(nghttp3_qpack_decoder_new(&raw_decoder, 0, 0, nghttp3_mem_default()) == 0);
  const std::unique_ptr<nghttp3_qpack_decoder, decltype(&nghttp3_qpack_decoder_del)> decoder(
      raw_decoder, &nghttp3_qpack_decoder_del);
  nghttp3_qpack_stream_context* raw_stream = nullptr;
  REQUIRE(nghttp3_qpack_stream_context_new(&raw_stream, 0, nghttp3_mem_default()) == 0);
  const std::unique_ptr<nghttp3_qpack_stream_context, decltype(&nghttp3_qpack_stream_context_del)>
      stream(raw_stream, &nghttp3_qpack_stream_context_del);

  const auto text = [](nghttp3_rcbuf* buffer) {
    const nghttp3_vec vec = nghttp3_rcbuf_get_buf(buffer);
    return std::string(reinterpret_cast<const char*>(vec.base), vec.len);
  };
  DecodedFields fields;
  while (true) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
    const auto read = nghttp3_qpack_decoder_read_request(decoder.get(), stream.get(), &nv, &flags,
                                                         section.data(), section.size(), 1);
    if (read < 0) return error::fail("nghttp3: {}", nghttp3_strerror(static_cast<int>(read)));
    section = section.subspan(static_cast<std::size_t>(read));
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) != 0) {
      fields.emplace_back(text(nv.name), text(nv.value));
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) != 0) break;
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) != 0) return error::fail("nghttp3: blocked");
    if (read == 0 && (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) == 0) {
      return error::fail("nghttp3: stuck with {} bytes left", section.size());
    }
  }
  if (!section.empty()) return error::fail("{} bytes after the field section", section.size());
  return fields;
}

DecodedFields owned_fields(std::span<const QpackField> fields) {
  DecodedFields out;
  for (const auto& [name, value] : fields) out.emplace_back(name, value);
  return out;
}

TEST_CASE("protocol::tests::qpack_status_lines_from_the_static_table") {
  // Each status the static table holds, at the index every decoder knows it by: six bits in
  // the first byte, the rest of a larger index in the next.
  struct Case {
    std::string_view status;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"103", "00 00 d8"},    {"200", "00 00 d9"},    {"304", "00 00 da"},
      {"404", "00 00 db"},    {"503", "00 00 dc"},    {"100", "00 00 ff 00"},
      {"204", "00 00 ff 01"}, {"206", "00 00 ff 02"}, {"302", "00 00 ff 03"},
      {"400", "00 00 ff 04"}, {"403", "00 00 ff 05"}, {"421", "00 00 ff 06"},
      {"425", "00 00 ff 07"}, {"500", "00 00 ff 08"},
  };
  for (const auto& c : cases) {
    INFO(c.status);
    const std::vector<QpackField> fields = {{":status", c.status}};
    const auto section = encode_qpack_field_section(fields);
    CHECK(hex_text(section) == c.hex);
    const auto decoded = nghttp3_decoded(section);
    REQUIRE(decoded);
    CHECK(*decoded == owned_fields(fields));
  }
}

TEST_CASE("protocol::tests::qpack_literal_fields") {
  struct Case {
    const char* what;
    std::vector<QpackField> fields;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"a status the table lacks: a name of seven bytes needs the length's next byte",
       {{":status", "101"}},
       "00 00 27 00 3a 73 74 61 74 75 73 03 31 30 31"},
      {"a name the table has, with another value, is written out",
       {{"content-type", "application/x-game"}},
       "00 00 27 05 63 6f 6e 74 65 6e 74 2d 74 79 70 65 12 61 70 70 6c 69 63 61 74 69 6f 6e 2f "
       "78 2d 67 61 6d 65"},
      {"an empty value", {{"x", ""}}, "00 00 21 78 00"},
      {"no fields", {}, "00 00"},
  };
  for (const auto& c : cases) {
    INFO(c.what);
    const auto section = encode_qpack_field_section(c.fields);
    CHECK(hex_text(section) == c.hex);
    const auto decoded = nghttp3_decoded(section);
    REQUIRE(decoded);
    CHECK(*decoded == owned_fields(c.fields));
  }
}

TEST_CASE("protocol::tests::qpack_response_read_back_by_nghttp3") {
  // Lengths at the edges of the integers' prefixes (3 bits for a name, 7 for a value), a long
  // value, static entries between literals, and a field given twice.
  const std::string name_6(6, 'n');
  const std::string name_8(8, 'm');
  const std::string name_256(256, 'l');
  const std::string value_126(126, 'a');
  const std::string value_127(127, 'b');
  const std::string value_300(300, 'c');
  const std::string value_20000(20'000, 'd');
  const std::vector<QpackField> fields = {
      {":status", "200"},      {"sec-webtransport-http3-draft", "draft02"},
      {name_6, value_126},     {name_8, value_127},
      {"server", ""},          {name_256, value_300},
      {"x-long", value_20000}, {"vary", "origin"},
      {"vary", "origin"},      {"access-control-allow-origin", "https://play.example"},
  };
  const auto section = encode_qpack_field_section(fields);
  const auto decoded = nghttp3_decoded(section);
  REQUIRE(decoded);
  CHECK(*decoded == owned_fields(fields));
  // The exact bytes where a prefix overflows.
  CHECK(hex_text(std::span(section).subspan(2, 1)) == "d9");
  CHECK(hex_text(encode_qpack_field_section(std::vector<QpackField>{{name_6, value_126}}))
            .starts_with("00 00 26 6e 6e 6e 6e 6e 6e 7e"));
  CHECK(hex_text(encode_qpack_field_section(std::vector<QpackField>{{name_8, value_127}}))
            .starts_with("00 00 27 01 6d 6d 6d 6d 6d 6d 6d 6d 7f 00"));
  CHECK(hex_text(encode_qpack_field_section(std::vector<QpackField>{{"x", value_300}}))
            .starts_with("00 00 21 78 7f ad 01"));
}

TEST_CASE("protocol::tests::qpack_every_static_entry") {
  // QPACK's static table as nghttp3 knows it (each index read back alone: one byte below
  // index 63, two from there): every entry is written as its own index.
  for (unsigned index = 0; index < 99; ++index) {
    INFO(index);
    const std::vector<std::uint8_t> indexed =
        index < 63
            ? std::vector<std::uint8_t>{0x00, 0x00, static_cast<std::uint8_t>(0xC0 + index)}
            : std::vector<std::uint8_t>{0x00, 0x00, 0xFF, static_cast<std::uint8_t>(index - 63)};
    const auto entry = nghttp3_decoded(indexed);
    REQUIRE(entry);
    REQUIRE(entry->size() == 1);
    const auto& [name, value] = entry->front();
    INFO(name << ": " << value);
    const std::vector<QpackField> field = {{name, value}};
    CHECK(encode_qpack_field_section(field) == indexed);
  }
  // Past the table's end, the decoder refuses: the loop above saw all of it.
  CHECK_FALSE(nghttp3_decoded(std::vector<std::uint8_t>{0x00, 0x00, 0xFF, 99 - 63}));
}

}  // namespace
}  // namespace tavrik_wsbridge::protocol
