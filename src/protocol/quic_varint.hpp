// QUIC's variable-length integers: the two top bits of the first byte say whether the number
// takes 1, 2, 4 or 8 bytes, the rest is the number, big-endian. Every length, type and
// identifier on the WebTransport side is one of them. Pure: the caller brings the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/frame.hpp"

namespace tavrik_wsbridge::protocol {

// The largest number 62 bits hold.
inline constexpr std::uint64_t MAX_VARINT = (std::uint64_t{1} << 62) - 1;
inline constexpr std::size_t MAX_VARINT_BYTES = 8;

struct Varint {
  std::uint64_t value = 0;
  // 1, 2, 4 or 8: the bytes it took.
  std::size_t size = 0;

  friend bool operator==(const Varint&, const Varint&) = default;
};

// The number `bytes` starts with; nullopt while it is incomplete (empty, or shorter than its
// first byte says). A number written longer than it needs is read as any other: senders may
// pad. Looks at no byte past the number.
[[nodiscard]] std::optional<Varint> read_varint(std::span<const std::uint8_t> bytes) noexcept;

// The bytes the shortest form of `value` takes: 1, 2, 4 or 8. `value` <= MAX_VARINT.
[[nodiscard]] constexpr std::size_t varint_size(std::uint64_t value) noexcept {
  return value < (1u << 6) ? 1 : value < (1u << 14) ? 2 : value < (1u << 30) ? 4 : 8;
}

// Writes the shortest form of `value` (<= MAX_VARINT) at the start of `out`, which holds
// varint_size(value) bytes at least; returns the bytes written. For a caller that frames in
// place.
std::size_t write_varint(std::uint64_t value, std::span<std::uint8_t> out) noexcept;

// Appends the shortest form of `value` (<= MAX_VARINT).
void append_varint(Bytes& out, std::uint64_t value);

}  // namespace tavrik_wsbridge::protocol
