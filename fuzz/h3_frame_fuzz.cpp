// The HTTP/3 frame header and the SETTINGS payload on arbitrary bytes.
//
// The header: each prefix of the input, in a buffer of its own size (a read past it is
// caught), is incomplete exactly while shorter than the two numbers it starts with, then the
// same header for every longer prefix; the header's length is the two numbers' sizes; written
// again, type and length read back, and give the input's bytes when it used the shortest forms.
//
// SETTINGS: the input as a payload is accepted exactly when it is a whole sequence of
// identifier-value pairs, at most 64 of them, no identifier twice, none of 0x02-0x05, and the
// two flags 0 or 1 (judged here from the pairs as a list, not entry by entry as the parser
// does). What is accepted is the pairs in order; the frame written for them reads back as a
// SETTINGS frame whose payload parses to the same pairs (the same bytes, when the input used
// the shortest forms). A refusal says why. GOAWAY frames for numbers taken from the input read
// back as GOAWAY with that number.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "protocol/h3_frame.hpp"
#include "protocol/quic_varint.hpp"

namespace {

using namespace tavrik_wsbridge::protocol;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "h3_frame_fuzz: property broken: %s\n", what);
  std::abort();
}

void check_frame_header(std::span<const std::uint8_t> input) {
  const auto type = read_varint(input);
  const auto length = type ? read_varint(input.subspan(type->size)) : std::nullopt;
  const std::size_t needed = length ? type->size + length->size : input.size() + 1;

  std::optional<H3FrameHeader> settled;
  for (std::size_t n = 0; n <= std::min(input.size(), MAX_H3_FRAME_HEADER_BYTES + 2); ++n) {
    const std::vector<std::uint8_t> prefix(input.begin(), input.begin() + n);
    const auto header = read_h3_frame_header(prefix);
    require(header.has_value() == (n >= needed), "incomplete exactly while inside the header");
    if (!header) continue;
    if (settled) {
      require(*header == *settled, "the payload changes nothing");
      continue;
    }
    settled = header;
    require(header->type == type->value && header->length == length->value, "type, then length");
    require(header->header_length == needed && needed <= MAX_H3_FRAME_HEADER_BYTES,
            "the header is the two numbers");
  }
  if (!settled) return;
  const auto written = encode_h3_frame_header(settled->type, settled->length);
  const auto again = read_h3_frame_header(written);
  require(again && again->type == settled->type && again->length == settled->length &&
              again->header_length == written.size(),
          "a written header reads back");
  const bool shortest =
      varint_size(type->value) == type->size && varint_size(length->value) == length->size;
  if (shortest) {
    require(std::ranges::equal(written, input.first(needed)), "written as it came");
  }
}

// The input's pairs as a list, and whether the pairs cover it exactly.
struct Pairs {
  std::vector<H3Setting> list;
  bool whole = true;
  bool shortest = true;
};

Pairs pairs_of(std::span<const std::uint8_t> payload) {
  Pairs pairs;
  while (!payload.empty()) {
    const auto id = read_varint(payload);
    const auto value = id ? read_varint(payload.subspan(id->size)) : std::nullopt;
    if (!value) {
      pairs.whole = false;
      break;
    }
    pairs.shortest = pairs.shortest && varint_size(id->value) == id->size &&
                     varint_size(value->value) == value->size;
    pairs.list.push_back({.id = id->value, .value = value->value});
    payload = payload.subspan(id->size + value->size);
  }
  return pairs;
}

bool acceptable(const Pairs& pairs) {
  if (!pairs.whole || pairs.list.size() > MAX_H3_SETTINGS) return false;
  std::vector<std::uint64_t> ids;
  for (const auto& s : pairs.list) {
    if (s.id >= 0x02 && s.id <= 0x05) return false;
    if ((s.id == H3_SETTING_ENABLE_CONNECT_PROTOCOL || s.id == H3_SETTING_H3_DATAGRAM) &&
        s.value > 1) {
      return false;
    }
    ids.push_back(s.id);
  }
  std::ranges::sort(ids);
  return std::ranges::adjacent_find(ids) == ids.end();
}

void check_settings(std::span<const std::uint8_t> input) {
  const std::vector<std::uint8_t> payload(input.begin(), input.end());
  const auto settings = parse_h3_settings(payload);
  const auto pairs = pairs_of(input);
  require(settings.has_value() == acceptable(pairs), "refused exactly what breaks a rule");
  if (!settings) {
    require(!settings.error().message().empty(), "a refusal says why");
    return;
  }
  require(*settings == pairs.list, "the pairs in order");
  const auto frame = encode_h3_settings_frame(*settings);
  const auto header = read_h3_frame_header(frame);
  require(header && header->type == H3_FRAME_SETTINGS, "written as a SETTINGS frame");
  require(header->header_length + header->length == frame.size(), "its length is its payload");
  const auto body = std::span(frame).subspan(header->header_length);
  const auto again = parse_h3_settings(body);
  require(again && *again == *settings, "the written frame reads back");
  if (pairs.shortest) require(std::ranges::equal(body, input), "written as it came");
}

void check_goaway(std::uint64_t id) {
  const auto frame = encode_h3_goaway_frame(id);
  const auto header = read_h3_frame_header(frame);
  require(header && header->type == H3_FRAME_GOAWAY, "written as a GOAWAY frame");
  require(header->header_length + header->length == frame.size(), "its length is its payload");
  const auto read = read_varint(std::span(frame).subspan(header->header_length));
  require(read && read->value == id && read->size == header->length, "the id is the payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_frame_header(input);
  check_settings(input);
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) number = (number << 8) | data[i];
  check_goaway((number & MAX_VARINT) & ~std::uint64_t{3});
  return 0;
}
