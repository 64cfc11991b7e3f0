#include "protocol/ws_frame.hpp"

#include <algorithm>
#include <variant>

namespace tavrik_wsbridge::protocol {
namespace {

// First byte: FIN, RSV1-3, opcode. Second byte: MASK, then the 7-bit length, whose two
// largest values say that a 16-bit (126) or 64-bit (127) length follows.
constexpr std::uint8_t WS_FIN_BIT = 0x80;
constexpr std::uint8_t WS_RSV_BITS = 0x70;
constexpr std::uint8_t WS_OPCODE_BITS = 0x0F;
constexpr std::uint8_t WS_MASK_BIT = 0x80;
constexpr std::uint8_t WS_LENGTH_BITS = 0x7F;
constexpr std::uint8_t WS_LENGTH_16 = 126;
constexpr std::uint8_t WS_LENGTH_64 = 127;
constexpr std::size_t WS_MASK_KEY_BYTES = 4;

// The bytes of the extended length that follows the 7-bit one.
constexpr std::size_t ws_extended_length_bytes(std::uint8_t short_length) {
  return short_length == WS_LENGTH_16 ? 2 : short_length == WS_LENGTH_64 ? 8 : 0;
}

}  // namespace

Result<WsFrameHeaderRead> parse_ws_frame_header(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return WsFrameIncomplete{WS_MIN_HEADER_BYTES};

  WsFrameHeader header;
  header.fin = (bytes[0] & WS_FIN_BIT) != 0;
  header.rsv = static_cast<std::uint8_t>((bytes[0] & WS_RSV_BITS) >> 4);
  const auto opcode = ws_opcode(bytes[0]);
  if (!opcode) return error::fail("reserved WebSocket opcode {:#x}", bytes[0] & WS_OPCODE_BITS);
  header.opcode = *opcode;
  const bool control = is_ws_control(header.opcode);
  if (control && !header.fin) return error::fail("fragmented control frame");
  if (bytes.size() < 2) return WsFrameIncomplete{WS_MIN_HEADER_BYTES - bytes.size()};

  header.masked = (bytes[1] & WS_MASK_BIT) != 0;
  const std::uint8_t short_length = bytes[1] & WS_LENGTH_BITS;
  if (control && short_length > WS_MAX_CONTROL_PAYLOAD) {
    return error::fail("control frame payload over {} bytes", WS_MAX_CONTROL_PAYLOAD);
  }
  const std::size_t length_bytes = ws_extended_length_bytes(short_length);
  header.header_length = 2 + length_bytes + (header.masked ? WS_MASK_KEY_BYTES : 0);

  // The extended length as far as it has arrived: its top bit, then whether a shorter form
  // would have held it (a 16-bit value under 126; a 64-bit one whose first six bytes are zero).
  const auto length_field = bytes.subspan(2, std::min(length_bytes, bytes.size() - 2));
  if (short_length == WS_LENGTH_64 && !length_field.empty() && (length_field[0] & 0x80) != 0) {
    return error::fail("frame payload length has its top bit set");
  }
  const bool not_shortest =
      (short_length == WS_LENGTH_16 && length_field.size() == 2 && length_field[0] == 0 &&
       length_field[1] < WS_LENGTH_16) ||
      (short_length == WS_LENGTH_64 && length_field.size() >= 6 &&
       std::all_of(length_field.begin(), length_field.begin() + 6, [](auto b) { return b == 0; }));
  if (not_shortest) return error::fail("frame payload length not in its shortest form");
  if (bytes.size() < header.header_length) {
    return WsFrameIncomplete{header.header_length - bytes.size()};
  }

  header.payload_length = short_length;
  if (length_bytes != 0) {
    header.payload_length = 0;
    for (const std::uint8_t b : length_field)
      header.payload_length = (header.payload_length << 8) | b;
  }
  if (header.masked) {
    std::copy_n(bytes.begin() + 2 + static_cast<std::ptrdiff_t>(length_bytes), WS_MASK_KEY_BYTES,
                header.mask.begin());
  }
  return header;
}

Result<std::span<std::uint8_t>> write_ws_binary_header(std::uint64_t payload_length,
                                                       std::span<std::uint8_t> room) {
  if (payload_length > WS_MAX_PAYLOAD_BYTES) {
    return error::fail("frame payload of {} bytes is over the largest length a frame carries",
                       payload_length);
  }
  const std::size_t length = ws_server_header_length(payload_length);
  if (room.size() < length) {
    return error::fail("{} bytes of room for a {}-byte frame header", room.size(), length);
  }
  const auto header = room.last(length);
  header[0] = WS_FIN_BIT | static_cast<std::uint8_t>(WsOpcode::binary);
  if (length == 2) {
    header[1] = static_cast<std::uint8_t>(payload_length);
    return header;
  }
  header[1] = length == 4 ? WS_LENGTH_16 : WS_LENGTH_64;
  for (std::size_t i = 2; i < length; ++i) {
    header[i] = static_cast<std::uint8_t>(payload_length >> (8 * (length - 1 - i)));
  }
  return header;
}

void unmask_ws_payload(std::span<std::uint8_t> payload, const WsMaskKey& mask,
                       std::uint64_t offset) noexcept {
  const auto start = static_cast<std::size_t>(offset % WS_MASK_KEY_BYTES);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] ^= mask[(start + i) % WS_MASK_KEY_BYTES];
  }
}

void WsMessageBoundaries::passed(std::span<const std::uint8_t> bytes) noexcept {
  while (!lost_) {
    if (in_payload_) {
      if (bytes.empty()) return;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
      payload_left_ -= n;
      since_message_ += n;
      bytes = bytes.subspan(n);
      if (payload_left_ == 0) frame_passed();
      continue;
    }
    // The header: read it as far as it has come; then as many bytes as it is known to need.
    const std::size_t missing = read_header();
    if (missing == 0) continue;
    if (bytes.empty()) return;
    const std::size_t n = std::min(missing, bytes.size());
    std::copy_n(bytes.begin(), n, header_.begin() + header_bytes_);
    header_bytes_ = static_cast<std::uint8_t>(header_bytes_ + n);
    since_message_ += n;
    bytes = bytes.subspan(n);
  }
}

std::size_t WsMessageBoundaries::read_header() noexcept {
  auto read = parse_ws_frame_header(std::span(header_.data(), header_bytes_));
  if (!read) {
    lost_ = true;
    return 0;
  }
  if (const auto* incomplete = std::get_if<WsFrameIncomplete>(&*read)) return incomplete->missing;
  const auto& header = std::get<WsFrameHeader>(*read);
  header_bytes_ = 0;
  payload_left_ = header.payload_length;
  ends_message_ = header.fin && !is_ws_control(header.opcode);
  in_payload_ = true;
  if (payload_left_ == 0) frame_passed();
  return 0;
}

void WsMessageBoundaries::frame_passed() noexcept {
  in_payload_ = false;
  if (!ends_message_) return;
  ++messages_;
  since_message_ = 0;
}

}  // namespace tavrik_wsbridge::protocol
