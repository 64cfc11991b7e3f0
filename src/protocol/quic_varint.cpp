#include "protocol/quic_varint.hpp"

#include <array>
#include <bit>
#include <cassert>

namespace tavrik_wsbridge::protocol {

std::optional<Varint> read_varint(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  const std::size_t size = std::size_t{1} << (bytes[0] >> 6);
  if (bytes.size() < size) return std::nullopt;
  std::uint64_t value = bytes[0] & 0x3F;
  for (std::size_t i = 1; i < size; ++i) value = (value << 8) | bytes[i];
  return Varint{.value = value, .size = size};
}

std::size_t write_varint(std::uint64_t value, std::span<std::uint8_t> out) noexcept {
  assert(value <= MAX_VARINT);
  const std::size_t size = varint_size(value);
  assert(out.size() >= size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
  }
  // The top two bits, which the value leaves clear, say the length: 0-3 for 1, 2, 4 or 8 bytes.
  out[0] = static_cast<std::uint8_t>((out[0] & 0x3F) | (std::countr_zero(size) << 6));
  return size;
}

void append_varint(Bytes& out, std::uint64_t value) {
  std::array<std::uint8_t, MAX_VARINT_BYTES> room{};
  const std::size_t size = write_varint(value, room);
  out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace tavrik_wsbridge::protocol
