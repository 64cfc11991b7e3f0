#include "protocol/h3_frame.hpp"

#include <algorithm>

#include "protocol/quic_varint.hpp"

namespace tavrik_wsbridge::protocol {
namespace {

// HTTP/2's SETTINGS_HEADER_TABLE_SIZE (0x01) became QPACK's; these four have no counterpart
// and a peer sending one mistakes the protocol.
constexpr bool is_http2_setting(std::uint64_t id) {
  return id >= 0x02 && id <= 0x05;
}

// Settings that only switch something on or off.
constexpr bool is_flag_setting(std::uint64_t id) {
  return id == H3_SETTING_ENABLE_CONNECT_PROTOCOL || id == H3_SETTING_H3_DATAGRAM;
}

}  // namespace

std::optional<H3FrameHeader> read_h3_frame_header(std::span<const std::uint8_t> bytes) noexcept {
  const auto type = read_varint(bytes);
  if (!type) return std::nullopt;
  const auto length = read_varint(bytes.subspan(type->size));
  if (!length) return std::nullopt;
  return H3FrameHeader{
      .type = type->value, .length = length->value, .header_length = type->size + length->size};
}

Bytes encode_h3_frame_header(std::uint64_t type, std::uint64_t length) {
  Bytes out;
  out.reserve(varint_size(type) + varint_size(length));
  append_varint(out, type);
  append_varint(out, length);
  return out;
}

Result<std::vector<H3Setting>> parse_h3_settings(std::span<const std::uint8_t> payload) {
  std::vector<H3Setting> settings;
  while (!payload.empty()) {
    if (settings.size() == MAX_H3_SETTINGS) {
      return error::fail("SETTINGS with more than {} entries", MAX_H3_SETTINGS);
    }
    const auto id = read_varint(payload);
    const auto value = id ? read_varint(payload.subspan(id->size)) : std::nullopt;
    if (!value) return error::fail("SETTINGS entry cut short");
    payload = payload.subspan(id->size + value->size);
    if (is_http2_setting(id->value)) {
      return error::fail("SETTINGS identifier {:#x} is HTTP/2's", id->value);
    }
    if (std::ranges::any_of(settings, [&](const H3Setting& s) { return s.id == id->value; })) {
      return error::fail("SETTINGS identifier {:#x} given twice", id->value);
    }
    if (is_flag_setting(id->value) && value->value > 1) {
      return error::fail("SETTINGS identifier {:#x} with value {}, not 0 or 1", id->value,
                         value->value);
    }
    settings.push_back(H3Setting{.id = id->value, .value = value->value});
  }
  return settings;
}

Bytes encode_h3_settings_frame(std::span<const H3Setting> settings) {
  std::uint64_t length = 0;
  for (const auto& setting : settings)
    length += varint_size(setting.id) + varint_size(setting.value);
  Bytes out = encode_h3_frame_header(H3_FRAME_SETTINGS, length);
  out.reserve(out.size() + length);
  for (const auto& setting : settings) {
    append_varint(out, setting.id);
    append_varint(out, setting.value);
  }
  return out;
}

Bytes encode_h3_goaway_frame(std::uint64_t id) {
  Bytes out = encode_h3_frame_header(H3_FRAME_GOAWAY, varint_size(id));
  append_varint(out, id);
  return out;
}

}  // namespace tavrik_wsbridge::protocol
