// read_varint on arbitrary bytes, each prefix of the input in a buffer of its own size (so a
// read past its end is caught): incomplete exactly while the prefix is shorter than the length
// the first byte's two top bits say, then the same number for every longer prefix; the number
// is the remaining bits big-endian and never over MAX_VARINT. A number read back from the
// shortest form the writers give is the same, in varint_size bytes; when the input was written
// in its shortest form, the writers give back the input's bytes. The input's first eight bytes
// as a number (top bits cleared) survive the writers and the reader too.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "protocol/quic_varint.hpp"

namespace {

using namespace tavrik_wsbridge::protocol;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "quic_varint_fuzz: property broken: %s\n", what);
  std::abort();
}

// Written by both writers, the shortest form reads back as `value`.
void check_written(std::uint64_t value) {
  Bytes appended{0xA5};
  append_varint(appended, value);
  const std::size_t size = varint_size(value);
  require(size == 1 || size == 2 || size == 4 || size == 8, "a size QUIC has");
  require(appended.size() == 1 + size, "append writes varint_size bytes after what was there");
  require(appended[0] == 0xA5, "append keeps what was there");
  std::array<std::uint8_t, MAX_VARINT_BYTES + 1> room{};
  room.fill(0x5A);
  require(write_varint(value, room) == size, "write says what it wrote");
  require(room[size] == 0x5A || size == MAX_VARINT_BYTES, "write stays within its size");
  require(std::ranges::equal(std::span(room).first(size), std::span(appended).subspan(1)),
          "both writers write the same bytes");
  const std::vector<std::uint8_t> exact(appended.begin() + 1, appended.end());
  const auto read = read_varint(exact);
  require(read.has_value(), "the written form is complete");
  require(read->value == value && read->size == size, "and reads back as the number");
  // No shorter form exists.
  if (size > 1) require(value >= (std::uint64_t{1} << (8 * size / 2 - 2)), "the shortest form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::size_t needed = size == 0 ? 1 : std::size_t{1} << (data[0] >> 6);

  std::optional<Varint> settled;
  for (std::size_t n = 0; n <= std::min(size, MAX_VARINT_BYTES + 2); ++n) {
    const std::vector<std::uint8_t> prefix(input.begin(), input.begin() + n);
    const auto read = read_varint(prefix);
    require(read.has_value() == (n >= needed), "incomplete exactly while shorter than its length");
    if (!read) continue;
    if (settled) {
      require(*read == *settled, "bytes after the number change nothing");
      continue;
    }
    settled = read;
    require(read->size == needed, "size from the first byte's top bits");
    require(read->value <= MAX_VARINT, "62 bits at most");
    std::uint64_t value = data[0] & 0x3F;
    for (std::size_t i = 1; i < needed; ++i) value = (value << 8) | data[i];
    require(read->value == value, "the rest big-endian");
  }

  if (settled) {
    check_written(settled->value);
    if (varint_size(settled->value) == settled->size) {
      Bytes written;
      append_varint(written, settled->value);
      require(std::ranges::equal(written, input.first(settled->size)),
              "the shortest form is written back as it came");
    }
  }

  std::uint64_t number = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) number = (number << 8) | data[i];
  check_written(number & MAX_VARINT);
  check_written(size);
  return 0;
}
