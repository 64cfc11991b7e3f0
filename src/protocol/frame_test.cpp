#include "protocol/frame.hpp"

#include <algorithm>
#include <catch2/catch.hpp>
#include <string_view>

#include "alloc_counter.hpp"

namespace tavrik_wsbridge::protocol {
namespace {

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST_CASE("frame::tests::round_trips_a_typical_packet") {
  Bytes payload{0x01, 0x02, 0x03};
  const Bytes body = bytes_of("ACE-PACKET-BODY");
  payload.insert(payload.end(), body.begin(), body.end());
  REQUIRE(payload.size() == 18);

  const auto encoded = encode_frame(9001, payload);
  REQUIRE(encoded);
  REQUIRE(encoded->size() == 20);
  const auto decoded = decode_frame(*encoded);
  REQUIRE(decoded);
  CHECK(decoded->port == 9001);
  CHECK(std::ranges::equal(decoded->payload, payload));
}

TEST_CASE("frame::tests::round_trips_zero_length_payload") {
  const auto encoded = encode_frame(4242, {});
  REQUIRE(encoded);
  CHECK(encoded->size() == 2);
  const auto decoded = decode_frame(*encoded);
  REQUIRE(decoded);
  CHECK(decoded->port == 4242);
  CHECK(decoded->payload.empty());
}

TEST_CASE("frame::tests::rejects_frame_too_short_for_port") {
  const Bytes empty;
  const Bytes one{0x23};
  const auto e0 = decode_frame(empty);
  const auto e1 = decode_frame(one);
  REQUIRE_FALSE(e0);
  REQUIRE_FALSE(e1);
  CHECK(fmt::format("{:#}", e0.error()) ==
        "ws frame too short: 0 bytes (need at least 2 for port prefix)");
  CHECK(fmt::format("{:#}", e1.error()) ==
        "ws frame too short: 1 bytes (need at least 2 for port prefix)");
}

TEST_CASE("frame::tests::rejects_oversized_payload") {
  const Bytes payload(MAX_PACKET_BYTES + 1, 0);
  const auto encoded = encode_frame(1, payload);
  REQUIRE_FALSE(encoded);
  CHECK(fmt::format("{:#}", encoded.error()) ==
        "udp datagram 4097 bytes exceeds MAX_PACKET_BYTES=4096");

  Bytes frame{0x00, 0x00};
  frame.insert(frame.end(), payload.begin(), payload.end());
  const auto decoded = decode_frame(frame);
  REQUIRE_FALSE(decoded);
  CHECK(fmt::format("{:#}", decoded.error()) ==
        "ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096");
}

TEST_CASE("frame::tests::port_is_big_endian") {
  const auto encoded = encode_frame(9001, bytes_of("x"));
  REQUIRE(encoded);
  CHECK((*encoded)[0] == 0x23);
  CHECK((*encoded)[1] == 0x29);
  const Bytes wire{0x23, 0x29};
  CHECK(decode_frame(wire)->port == 9001);
}

TEST_CASE("frame::tests::limits_and_extreme_ports") {
  struct Case {
    std::uint16_t port;
    std::size_t payload_size;
  };
  for (const Case c : {Case{0, 0}, Case{65535, 1}, Case{1, MAX_PACKET_BYTES}}) {
    CAPTURE(c.port, c.payload_size);
    const Bytes payload(c.payload_size, 0x5A);
    const auto encoded = encode_frame(c.port, payload);
    REQUIRE(encoded);
    CHECK(encoded->size() == c.payload_size + 2);
    const auto decoded = decode_frame(*encoded);
    REQUIRE(decoded);
    CHECK(decoded->port == c.port);
    CHECK(std::ranges::equal(decoded->payload, payload));
  }
}

TEST_CASE("frame::tests::decode_is_a_view_and_allocates_nothing") {
  Bytes frame(MAX_PACKET_BYTES + 2, 0x11);
  frame[0] = 0x12;
  frame[1] = 0x34;
  const std::size_t before = checks::allocations_on_this_thread();
  const auto decoded = decode_frame(frame);
  const std::size_t after = checks::allocations_on_this_thread();
  REQUIRE(decoded);
  CHECK(after == before);
  CHECK(decoded->payload.data() == frame.data() + 2);
  CHECK(decoded->payload.size() == MAX_PACKET_BYTES);
}

TEST_CASE("frame::tests::encode_allocates_once") {
  const Bytes payload(1200, 0x42);
  const std::size_t before = checks::allocations_on_this_thread();
  const auto encoded = encode_frame(9000, payload);
  const std::size_t after = checks::allocations_on_this_thread();
  REQUIRE(encoded);
  CHECK(after - before == 1);
  CHECK(encoded->capacity() == payload.size() + 2);
}

TEST_CASE("frame::tests::in_place_matches_encode_and_allocates_nothing") {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, MAX_PACKET_BYTES}) {
    INFO(size);
    Bytes buffer(PORT_BYTES + MAX_PACKET_BYTES + 1, 0x5a);
    const std::span<const std::uint8_t> payload(buffer.data() + PORT_BYTES, size);
    const auto expected = encode_frame(0xBEEF, payload);
    REQUIRE(expected);
    const std::size_t before = checks::allocations_on_this_thread();
    const auto framed = encode_frame_in_place(0xBEEF, buffer, size);
    const std::size_t after = checks::allocations_on_this_thread();
    REQUIRE(framed);
    CHECK(after == before);
    CHECK(framed->data() == buffer.data());
    CHECK(Bytes(framed->begin(), framed->end()) == *expected);
  }

  Bytes buffer(PORT_BYTES + MAX_PACKET_BYTES + 1);
  const auto oversized = encode_frame_in_place(9000, buffer, MAX_PACKET_BYTES + 1);
  REQUIRE_FALSE(oversized);
  CHECK(fmt::format("{}", oversized.error()) ==
        "udp datagram 4097 bytes exceeds MAX_PACKET_BYTES=4096");
}

}  // namespace
}  // namespace tavrik_wsbridge::protocol
