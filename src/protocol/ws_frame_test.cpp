#include "protocol/ws_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik_wsbridge::protocol {
namespace {

// "82 7e 00 7e" as bytes; spaces are for the reader.
std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (const char c : text) {
    if (c != ' ') digits += c;
  }
  REQUIRE(digits.size() % 2 == 0);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
  return out;
}

std::string_view name_of(WsOpcode opcode) {
  switch (opcode) {
    case WsOpcode::continuation:
      return "continuation";
    case WsOpcode::text:
      return "text";
    case WsOpcode::binary:
      return "binary";
    case WsOpcode::close:
      return "close";
    case WsOpcode::ping:
      return "ping";
    case WsOpcode::pong:
      return "pong";
  }
  return "?";
}

// "fin binary rsv=0 mask=01020304 len=125 header=6", "incomplete +2", or the refusal.
std::string outcome(std::span<const std::uint8_t> bytes) {
  const auto parsed = parse_ws_frame_header(bytes);
  if (!parsed) return parsed.error().message();
  if (const auto* incomplete = std::get_if<WsFrameIncomplete>(&*parsed)) {
    return fmt::format("incomplete +{}", incomplete->missing);
  }
  const auto& h = std::get<WsFrameHeader>(*parsed);
  std::string mask = "unmasked";
  if (h.masked) {
    mask = fmt::format("mask={:02x}{:02x}{:02x}{:02x}", h.mask[0], h.mask[1], h.mask[2], h.mask[3]);
  } else {
    CHECK(h.mask == WsMaskKey{});
  }
  return fmt::format("{}{} rsv={} {} len={} header={}", h.fin ? "fin " : "", name_of(h.opcode),
                     h.rsv, mask, h.payload_length, h.header_length);
}

// What a header whose first two bytes are these needs in all.
std::size_t header_bytes(std::span<const std::uint8_t> bytes) {
  const unsigned length = bytes[1] & 0x7F;
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((bytes[1] & 0x80) != 0 ? 4 : 0);
}

TEST_CASE("protocol::tests::ws_client_frame_headers") {
  struct Case {
    std::string hex;
    std::string outcome;
    // How many bytes decide the outcome: shorter prefixes ask for more, longer inputs (payload
    // or another frame behind) change nothing.
    std::size_t decided_at;
  };
  const std::vector<Case> cases = {
      // Lengths at the edges of each form, unmasked and masked.
      {"82 00", "fin binary rsv=0 unmasked len=0 header=2", 2},
      {"82 7d", "fin binary rsv=0 unmasked len=125 header=2", 2},
      {"82 fd 01 02 03 04", "fin binary rsv=0 mask=01020304 len=125 header=6", 6},
      {"82 7e 00 7e", "fin binary rsv=0 unmasked len=126 header=4", 4},
      {"02 fe 00 7e a1 b2 c3 d4", "binary rsv=0 mask=a1b2c3d4 len=126 header=8", 8},
      {"82 7e ff ff", "fin binary rsv=0 unmasked len=65535 header=4", 4},
      {"82 fe ff ff 00 00 00 00", "fin binary rsv=0 mask=00000000 len=65535 header=8", 8},
      {"82 7f 00 00 00 00 00 01 00 00", "fin binary rsv=0 unmasked len=65536 header=10", 10},
      {"82 ff 00 00 00 00 00 01 00 00 11 22 33 44",
       "fin binary rsv=0 mask=11223344 len=65536 header=14", 14},
      {"82 7f 7f ff ff ff ff ff ff ff",
       "fin binary rsv=0 unmasked len=9223372036854775807 header=10", 10},
      // RFC 6455 §5.7: a masked "Hello", payload behind the header.
      {"81 85 37 fa 21 3d 7f 9f 4d 51 58", "fin text rsv=0 mask=37fa213d len=5 header=6", 6},
      {"01 03 48 65 6c", "text rsv=0 unmasked len=3 header=2", 2},
      {"80 82 00 00 00 01", "fin continuation rsv=0 mask=00000001 len=2 header=6", 6},
      {"00 00", "continuation rsv=0 unmasked len=0 header=2", 2},
      // Control frames up to their limit.
      {"88 82 0a 0b 0c 0d", "fin close rsv=0 mask=0a0b0c0d len=2 header=6", 6},
      {"89 fd 01 01 01 01", "fin ping rsv=0 mask=01010101 len=125 header=6", 6},
      {"8a 00", "fin pong rsv=0 unmasked len=0 header=2", 2},
      // Reserved bits are reported, not judged.
      {"c1 80 00 00 00 00", "fin text rsv=4 mask=00000000 len=0 header=6", 6},
      {"f2 00", "fin binary rsv=7 unmasked len=0 header=2", 2},
      {"99 00", "fin ping rsv=1 unmasked len=0 header=2", 2},

      // Reserved opcodes, seen in the first byte.
      {"83 00", "reserved WebSocket opcode 0x3", 1},
      {"07 00", "reserved WebSocket opcode 0x7", 1},
      {"8b 00", "reserved WebSocket opcode 0xb", 1},
      {"ff ff", "reserved WebSocket opcode 0xf", 1},
      // Control frames: final, and no extended length.
      {"09 00", "fragmented control frame", 1},
      {"08 80 00 00 00 00", "fragmented control frame", 1},
      {"0a 00", "fragmented control frame", 1},
      {"89 7e 00 7e", "control frame payload over 125 bytes", 2},
      {"88 ff 00 00 00 00 00 00 00 7e", "control frame payload over 125 bytes", 2},
      {"8a fe 00 00", "control frame payload over 125 bytes", 2},
      // 64-bit lengths: the top bit, seen in the first length byte.
      {"82 7f 80 00 00 00 00 00 00 00", "frame payload length has its top bit set", 3},
      {"82 ff ff ff ff ff ff ff ff ff 00 00 00 00", "frame payload length has its top bit set", 3},
      // The shortest form only, judged once the bytes that decide it are in.
      {"82 7e 00 7d", "frame payload length not in its shortest form", 4},
      {"82 fe 00 00 01 02 03 04", "frame payload length not in its shortest form", 4},
      {"82 7f 00 00 00 00 00 00 ff ff", "frame payload length not in its shortest form", 8},
      {"82 7f 00 00 00 00 00 00 00 00", "frame payload length not in its shortest form", 8},
  };
  for (const auto& c : cases) {
    INFO(c.hex);
    const auto bytes = from_hex(c.hex);
    REQUIRE(c.decided_at <= bytes.size());
    CHECK(outcome(bytes) == c.outcome);
    // Every shorter prefix asks for more: exactly what the header lacks once its second byte
    // is in.
    for (std::size_t n = 0; n < c.decided_at; ++n) {
      INFO(n << " bytes");
      const std::size_t missing = n < 2 ? 2 - n : header_bytes(bytes) - n;
      CHECK(outcome(std::span(bytes).first(n)) == fmt::format("incomplete +{}", missing));
    }
    for (std::size_t n = c.decided_at; n <= bytes.size(); ++n) {
      INFO(n << " bytes");
      CHECK(outcome(std::span(bytes).first(n)) == c.outcome);
    }
    auto longer = bytes;
    longer.insert(longer.end(), 300, 0xFF);
    CHECK(outcome(longer) == c.outcome);
  }
}

// Every first byte: ws_opcode names its opcode unless reserved, and the reader refuses a
// reserved one, or a control frame not final, from that byte alone.
TEST_CASE("protocol::tests::ws_first_byte") {
  const std::vector<unsigned> defined = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA};
  for (unsigned byte = 0; byte < 256; ++byte) {
    INFO(byte);
    const unsigned low = byte & 0x0F;
    const bool known = std::find(defined.begin(), defined.end(), low) != defined.end();
    const auto opcode = ws_opcode(static_cast<std::uint8_t>(byte));
    CHECK(opcode.has_value() == known);
    if (opcode) CHECK(static_cast<unsigned>(*opcode) == low);
    const std::vector<std::uint8_t> first = {static_cast<std::uint8_t>(byte)};
    const bool final_frame = (byte & 0x80) != 0;
    const std::string expected = !known ? fmt::format("reserved WebSocket opcode {:#x}", low)
                                 : low >= 0x8 && !final_frame ? "fragmented control frame"
                                                              : "incomplete +1";
    CHECK(outcome(first) == expected);
  }
}

TEST_CASE("protocol::tests::ws_server_frame_headers") {
  struct Case {
    std::uint64_t length;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {0, "82 00"},
      {1, "82 01"},
      {125, "82 7d"},
      {126, "82 7e 00 7e"},
      {4098, "82 7e 10 02"},
      {65535, "82 7e ff ff"},
      {65536, "82 7f 00 00 00 00 00 01 00 00"},
      {std::uint64_t{1} << 32, "82 7f 00 00 00 01 00 00 00 00"},
      {WS_MAX_PAYLOAD_BYTES, "82 7f 7f ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    INFO(c.length);
    const auto expected = from_hex(c.hex);
    CHECK(ws_server_header_length(c.length) == expected.size());
    // Written at the end of the room, the bytes before it untouched.
    std::vector<std::uint8_t> room(16, 0xEE);
    const auto header = write_ws_binary_header(c.length, room);
    REQUIRE(header);
    CHECK(to_hex(*header) == c.hex);
    CHECK(header->data() + header->size() == room.data() + room.size());
    CHECK(std::all_of(room.begin(), room.end() - static_cast<std::ptrdiff_t>(header->size()),
                      [](auto b) { return b == 0xEE; }));
    // What the reader makes of it.
    CHECK(outcome(*header) ==
          fmt::format("fin binary rsv=0 unmasked len={} header={}", c.length, expected.size()));
    // Room of exactly its size is enough; one byte less is not, and is left as it was.
    std::vector<std::uint8_t> exact(expected.size());
    CHECK(write_ws_binary_header(c.length, exact));
    std::vector<std::uint8_t> short_room(expected.size() - 1, 0xEE);
    const auto refused = write_ws_binary_header(c.length, short_room);
    REQUIRE_FALSE(refused);
    CHECK(refused.error().message() == fmt::format("{} bytes of room for a {}-byte frame header",
                                                   short_room.size(), expected.size()));
    CHECK(std::all_of(short_room.begin(), short_room.end(), [](auto b) { return b == 0xEE; }));
  }
  std::vector<std::uint8_t> room(16);
  for (const std::uint64_t length :
       {WS_MAX_PAYLOAD_BYTES + 1, std::numeric_limits<std::uint64_t>::max()}) {
    const auto refused = write_ws_binary_header(length, room);
    REQUIRE_FALSE(refused);
    CHECK(refused.error().message() ==
          fmt::format("frame payload of {} bytes is over the largest length a frame carries",
                      length));
  }
}

TEST_CASE("protocol::tests::ws_unmask_payload") {
  // RFC 6455 §5.7.
  const WsMaskKey mask{0x37, 0xfa, 0x21, 0x3d};
  const auto masked = from_hex("7f 9f 4d 51 58");
  const std::string hello = "Hello";
  auto whole = masked;
  unmask_ws_payload(whole, mask);
  CHECK(std::string(whole.begin(), whole.end()) == hello);
  // Its own inverse.
  unmask_ws_payload(whole, mask);
  CHECK(whole == masked);
  // In two pieces, the second told where it starts.
  for (std::size_t cut = 0; cut <= masked.size(); ++cut) {
    INFO("cut at " << cut);
    auto pieces = masked;
    unmask_ws_payload(std::span(pieces).first(cut), mask);
    unmask_ws_payload(std::span(pieces).subspan(cut), mask, cut);
    CHECK(std::string(pieces.begin(), pieces.end()) == hello);
  }
  // Offsets past 32 bits keep their place in the key.
  auto far = from_hex("4d 51");
  unmask_ws_payload(far, mask, (std::uint64_t{1} << 40) + 2);
  CHECK(std::string(far.begin(), far.end()) == "ll");
  // An unmasked frame's key changes nothing; nor does an empty payload.
  auto plain = masked;
  unmask_ws_payload(plain, WsMaskKey{});
  CHECK(plain == masked);
  unmask_ws_payload(std::span<std::uint8_t>(), mask);
}

}  // namespace
}  // namespace tavrik_wsbridge::protocol

namespace tavrik_wsbridge::protocol {
namespace {

// A client's frame: masked, with a payload of `length` bytes (all 0x61 before masking).
std::vector<std::uint8_t> client_frame(bool fin, std::uint8_t opcode, std::size_t length) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode)};
  if (length < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | length));
  } else if (length <= 0xFFFF) {
    out.insert(out.end(), {0x80 | 126, static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length)});
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> shift));
    }
  }
  out.insert(out.end(), {0x11, 0x22, 0x33, 0x44});
  out.insert(out.end(), length, 0x61 ^ 0x11);
  return out;
}

}  // namespace

TEST_CASE("protocol::tests::ws_message_boundaries") {
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint64_t messages;
    // After every message passed has been taken: does the reader hold nothing?
    bool rests;
  };
  const std::vector<Case> cases = {
      {"one binary message", {client_frame(true, 0x2, 7)}, 1, true},
      {"two messages back to back",
       {client_frame(true, 0x2, 7), client_frame(true, 0x2, 0)},
       2,
       true},
      {"a text message counts as one", {client_frame(true, 0x1, 3)}, 1, true},
      {"a ping after the message stays with the reader",
       {client_frame(true, 0x2, 7), client_frame(true, 0x9, 4)},
       1,
       false},
      {"a fragmented message with a ping inside",
       {client_frame(false, 0x2, 5), client_frame(true, 0x9, 0), client_frame(true, 0x0, 5)},
       1,
       true},
      {"a message's first fragment only", {client_frame(false, 0x2, 5)}, 0, false},
      {"16- and 64-bit lengths",
       {client_frame(true, 0x2, 300), client_frame(true, 0x2, 70'000)},
       2,
       true},
      {"half a header", {std::vector<std::uint8_t>{0x82}}, 0, false},
      {"a reserved opcode: nothing is followed any more",
       {client_frame(true, 0x2, 1), client_frame(true, 0x3, 1), client_frame(true, 0x2, 1)},
       1,
       false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> stream;
    for (const auto& frame : c.frames) stream.insert(stream.end(), frame.begin(), frame.end());
    // Cut anywhere, the same answer: in one piece, byte by byte, and (short streams) in two
    // pieces at every point.
    std::vector<std::vector<std::size_t>> cuttings = {{}, {}};
    for (std::size_t cut = 1; cut < stream.size(); ++cut) cuttings[1].push_back(cut);
    if (stream.size() < 400) {
      for (std::size_t cut = 1; cut < stream.size(); ++cut) cuttings.push_back({cut});
    }
    for (const auto& cutting : cuttings) {
      INFO(c.what << ", in " << cutting.size() + 1 << " pieces");
      WsMessageBoundaries boundaries;
      std::size_t from = 0;
      for (const std::size_t cut : cutting) {
        boundaries.passed(std::span(stream).subspan(from, cut - from));
        from = cut;
      }
      boundaries.passed(std::span(stream).subspan(from));
      CHECK(boundaries.messages_passed() == c.messages);
      for (std::uint64_t i = 0; i < c.messages; ++i) {
        CHECK_FALSE(boundaries.reader_holds_nothing());
        boundaries.message_taken();
      }
      CHECK(boundaries.reader_holds_nothing() == c.rests);
    }
  }
  // At rest until the next byte arrives.
  WsMessageBoundaries boundaries;
  CHECK(boundaries.reader_holds_nothing());
  const auto frame = client_frame(true, 0x2, 2);
  boundaries.passed(std::span(frame).first(1));
  CHECK_FALSE(boundaries.reader_holds_nothing());
}

}  // namespace tavrik_wsbridge::protocol
