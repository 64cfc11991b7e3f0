#include "protocol/quic_varint.hpp"

#include <catch2/catch.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "hex.hpp"

namespace tavrik_wsbridge::protocol {
namespace {

using checks::hex_bytes;
using checks::hex_text;

TEST_CASE("protocol::tests::quic_varints") {
  struct Case {
    std::string hex;
    std::uint64_t value;
    // Whether the bytes are the shortest form, which the writer must then give back.
    bool shortest;
  };
  const std::vector<Case> cases = {
      // QUIC's own examples.
      {"c2 19 7c 5e ff 14 e8 8c", 151'288'809'941'952'652, true},
      {"9d 7f 3e 7d", 494'878'333, true},
      {"7b bd", 15'293, true},
      {"25", 37, true},
      {"40 25", 37, false},
      // Each length's edges.
      {"00", 0, true},
      {"3f", 63, true},
      {"40 40", 64, true},
      {"7f ff", 16'383, true},
      {"80 00 40 00", 16'384, true},
      {"bf ff ff ff", (std::uint64_t{1} << 30) - 1, true},
      {"c0 00 00 00 40 00 00 00", std::uint64_t{1} << 30, true},
      {"ff ff ff ff ff ff ff ff", MAX_VARINT, true},
      // Longer than needed, as a sender may pad.
      {"40 00", 0, false},
      {"80 00 00 3f", 63, false},
      {"c0 00 00 00 00 00 00 00", 0, false},
      {"c0 00 00 00 3f ff ff ff", (std::uint64_t{1} << 30) - 1, false},
  };
  for (const auto& c : cases) {
    INFO(c.hex);
    const auto bytes = hex_bytes(c.hex);
    const auto read = read_varint(bytes);
    REQUIRE(read);
    CHECK(read->value == c.value);
    CHECK(read->size == bytes.size());
    // Shorter, it is incomplete; with more behind it, the same number.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      INFO(n << " bytes");
      CHECK_FALSE(read_varint(std::span(bytes).first(n)));
    }
    auto longer = bytes;
    longer.insert(longer.end(), {0xff, 0x00, 0xc0});
    CHECK(read_varint(longer) == read);

    if (!c.shortest) {
      CHECK(varint_size(c.value) < bytes.size());
      continue;
    }
    CHECK(varint_size(c.value) == bytes.size());
    // Appended after what the buffer held, and written at the start of a larger room.
    Bytes out{0xaa};
    append_varint(out, c.value);
    CHECK(hex_text(out) == "aa " + c.hex);
    std::vector<std::uint8_t> room(MAX_VARINT_BYTES + 1, 0xee);
    CHECK(write_varint(c.value, room) == bytes.size());
    CHECK(hex_text(std::span(room).first(bytes.size())) == c.hex);
    CHECK(room[bytes.size()] == 0xee);
  }
}

TEST_CASE("protocol::tests::quic_varint_first_byte_gives_length") {
  // Every first byte alone: complete only when its two top bits say one byte.
  for (unsigned first = 0; first < 256; ++first) {
    INFO(first);
    const std::vector<std::uint8_t> one{static_cast<std::uint8_t>(first)};
    const auto read = read_varint(one);
    CHECK(read.has_value() == (first < 0x40));
    std::vector<std::uint8_t> padded(8, 0);
    padded[0] = static_cast<std::uint8_t>(first);
    const auto whole = read_varint(padded);
    REQUIRE(whole);
    CHECK(whole->size == (std::size_t{1} << (first >> 6)));
  }
}

TEST_CASE("protocol::tests::quic_varint_reads_allocate_nothing") {
  const auto bytes = hex_bytes("c2 19 7c 5e ff 14 e8 8c");
  std::vector<std::uint8_t> room(MAX_VARINT_BYTES);
  const std::size_t before = checks::allocations_on_this_thread();
  const auto read = read_varint(bytes);
  const std::size_t written = write_varint(MAX_VARINT, room);
  const std::size_t after = checks::allocations_on_this_thread();
  CHECK(after == before);
  CHECK(read);
  CHECK(written == 8);
}

}  // namespace
}  // namespace tavrik_wsbridge::protocol
