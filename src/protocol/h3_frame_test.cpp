#include "protocol/h3_frame.hpp"

#include <fmt/format.h>

#include <catch2/catch.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "hex.hpp"
#include "protocol/quic_varint.hpp"

namespace tavrik_wsbridge::protocol {
namespace {

using checks::hex_bytes;
using checks::hex_text;

// "type=0x4 length=100 header=3", or "incomplete".
std::string h3_header_outcome(std::span<const std::uint8_t> bytes) {
  const auto header = read_h3_frame_header(bytes);
  if (!header) return "incomplete";
  return fmt::format("type={:#x} length={} header={}", header->type, header->length,
                     header->header_length);
}

// "1=0 6=16384", "none", or the refusal.
std::string settings_outcome(std::span<const std::uint8_t> payload) {
  const auto settings = parse_h3_settings(payload);
  if (!settings) return settings.error().message();
  if (settings->empty()) return "none";
  std::string out;
  for (const auto& s : *settings)
    out += fmt::format("{}{:#x}={}", out.empty() ? "" : " ", s.id, s.value);
  return out;
}

TEST_CASE("protocol::tests::h3_frame_headers") {
  struct Case {
    std::string hex;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"04 00", "type=0x4 length=0 header=2"},
      {"01 40 64", "type=0x1 length=100 header=3"},
      {"00 80 01 00 00", "type=0x0 length=65536 header=5"},
      {"07 01", "type=0x7 length=1 header=2"},
      // A type nobody defined (reserved for greasing) and a padded one.
      {"80 00 00 21 00", "type=0x21 length=0 header=5"},
      {"40 04 40 00", "type=0x4 length=0 header=4"},
      // The longest header: both numbers at their largest. The length is not judged.
      {"ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff",
       "type=0x3fffffffffffffff length=4611686018427387903 header=16"},
  };
  for (const auto& c : cases) {
    INFO(c.hex);
    const auto bytes = hex_bytes(c.hex);
    CHECK(h3_header_outcome(bytes) == c.outcome);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      INFO(n << " bytes");
      CHECK(h3_header_outcome(std::span(bytes).first(n)) == "incomplete");
    }
    auto with_payload = bytes;
    with_payload.insert(with_payload.end(), {0x00, 0xff, 0x40});
    CHECK(h3_header_outcome(with_payload) == c.outcome);
  }
}

TEST_CASE("protocol::tests::h3_frame_header_writer") {
  struct Case {
    std::uint64_t type;
    std::uint64_t length;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {H3_FRAME_DATA, 0, "00 00"},
      {H3_FRAME_HEADERS, 63, "01 3f"},
      {H3_FRAME_DATA, 64, "00 40 40"},
      {H3_FRAME_DATA, 1'200, "00 44 b0"},
      {0x21, 16'384, "21 80 00 40 00"},
      {MAX_VARINT, MAX_VARINT, "ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    INFO(c.hex);
    const auto header = encode_h3_frame_header(c.type, c.length);
    CHECK(hex_text(header) == c.hex);
    CHECK(read_h3_frame_header(header) ==
          H3FrameHeader{.type = c.type, .length = c.length, .header_length = header.size()});
  }
}

TEST_CASE("protocol::tests::h3_frame_types_from_http2") {
  for (std::uint64_t type = 0; type < 0x40; ++type) {
    INFO(type);
    CHECK(is_http2_frame_type(type) ==
          (type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09));
  }
  CHECK_FALSE(is_http2_frame_type(0x102));
  CHECK_FALSE(is_http2_frame_type(H3_WEBTRANSPORT_BIDI_SIGNAL));
}

TEST_CASE("protocol::tests::h3_settings") {
  struct Case {
    std::string hex;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"", "none"},
      // What a browser sends for WebTransport: QPACK off, field sections up to 16 KiB, extended
      // CONNECT, datagrams, WebTransport and a greasing identifier, in the order sent.
      {"01 00 06 44 00 07 00 08 01 33 01 ab 60 37 42 01 80 22 4e 1f 02",
       "0x1=0 0x6=1024 0x7=0 0x8=1 0x33=1 0x2b603742=1 0x224e1f=2"},
      // Unknown identifiers and large values are kept; zero is no HTTP/2 leftover.
      {"00 07 c0 00 00 00 c6 71 70 6a ff ff ff ff ff ff ff ff",
       "0x0=7 0xc671706a=4611686018427387903"},
      // A flag may be padded, as any number may.
      {"08 40 01 33 80 00 00 00", "0x8=1 0x33=0"},

      {"01", "SETTINGS entry cut short"},
      {"40", "SETTINGS entry cut short"},
      {"01 40", "SETTINGS entry cut short"},
      {"06 44 00 07", "SETTINGS entry cut short"},
      {"06 44 00 07 80 00 00", "SETTINGS entry cut short"},
      {"06 01 06 02", "SETTINGS identifier 0x6 given twice"},
      // The same identifier written in two lengths.
      {"06 01 01 00 40 06 02", "SETTINGS identifier 0x6 given twice"},
      {"02 00", "SETTINGS identifier 0x2 is HTTP/2's"},
      {"01 00 03 24", "SETTINGS identifier 0x3 is HTTP/2's"},
      {"40 04 00", "SETTINGS identifier 0x4 is HTTP/2's"},
      {"05 40 00", "SETTINGS identifier 0x5 is HTTP/2's"},
      {"08 02", "SETTINGS identifier 0x8 with value 2, not 0 or 1"},
      {"33 ff ff ff ff ff ff ff ff",
       "SETTINGS identifier 0x33 with value 4611686018427387903, not 0 or 1"},
  };
  for (const auto& c : cases) {
    INFO(c.hex);
    CHECK(settings_outcome(hex_bytes(c.hex)) == c.outcome);
  }
}

TEST_CASE("protocol::tests::h3_settings_bounded") {
  // Distinct identifiers nobody defined: the limit's worth is read, one more is refused before
  // it is looked at, even cut short or one of HTTP/2's.
  Bytes payload;
  for (std::uint64_t i = 0; i < MAX_H3_SETTINGS; ++i) {
    append_varint(payload, 0x1000 + i);
    append_varint(payload, i);
  }
  const auto full = parse_h3_settings(payload);
  REQUIRE(full);
  CHECK(full->size() == MAX_H3_SETTINGS);
  CHECK(full->back() ==
        H3Setting{.id = 0x1000 + MAX_H3_SETTINGS - 1, .value = MAX_H3_SETTINGS - 1});
  for (const auto& more : {hex_bytes("3f 00"), hex_bytes("3f"), hex_bytes("02 00")}) {
    INFO(hex_text(more));
    auto over = payload;
    over.insert(over.end(), more.begin(), more.end());
    CHECK(settings_outcome(over) == "SETTINGS with more than 64 entries");
  }
}

TEST_CASE("protocol::tests::h3_settings_frame_writer") {
  const std::vector<H3Setting> bridge = {
      {.id = H3_SETTING_QPACK_MAX_TABLE_CAPACITY, .value = 0},
      {.id = H3_SETTING_QPACK_BLOCKED_STREAMS, .value = 0},
      {.id = H3_SETTING_ENABLE_CONNECT_PROTOCOL, .value = 1},
      {.id = H3_SETTING_H3_DATAGRAM, .value = 1},
      {.id = H3_SETTING_ENABLE_WEBTRANSPORT, .value = 1},
      {.id = H3_SETTING_WEBTRANSPORT_MAX_SESSIONS, .value = 1},
      {.id = H3_SETTING_MAX_FIELD_SECTION_SIZE, .value = 16'384},
  };
  const auto frame = encode_h3_settings_frame(bridge);
  CHECK(hex_text(frame) ==
        "04 1b 01 00 07 00 08 01 33 01 ab 60 37 42 01 c0 00 00 00 c6 71 70 6a 01 06 80 00 40 00");
  const auto header = read_h3_frame_header(frame);
  REQUIRE(header);
  CHECK(header->type == H3_FRAME_SETTINGS);
  REQUIRE(header->header_length + header->length == frame.size());
  const auto read = parse_h3_settings(std::span(frame).subspan(header->header_length));
  REQUIRE(read);
  CHECK(*read == bridge);

  CHECK(hex_text(encode_h3_settings_frame({})) == "04 00");
}

TEST_CASE("protocol::tests::h3_goaway_writer") {
  struct Case {
    std::uint64_t id;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {0, "07 01 00"},
      {60, "07 01 3c"},
      {400, "07 02 41 90"},
      {MAX_VARINT - 3, "07 08 ff ff ff ff ff ff ff fc"},
  };
  for (const auto& c : cases) {
    INFO(c.id);
    const auto frame = encode_h3_goaway_frame(c.id);
    CHECK(hex_text(frame) == c.hex);
    const auto header = read_h3_frame_header(frame);
    REQUIRE(header);
    CHECK(header->type == H3_FRAME_GOAWAY);
    CHECK(header->header_length + header->length == frame.size());
    const auto id = read_varint(std::span(frame).subspan(header->header_length));
    REQUIRE(id);
    CHECK(id->value == c.id);
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::protocol
