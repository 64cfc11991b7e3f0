// WebSocket frame headers (RFC 6455 §5.2), for the few places that handle frames beside Beast:
// the handshake looks at a client's first frames before Beast reads them, and the relay writes
// its binary frames' headers itself. Pure: the caller brings the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "error.hpp"

namespace tavrik_wsbridge::protocol {

// The opcodes RFC 6455 defines; the others are reserved and refused by the reader.
enum class WsOpcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// A header takes 2 bytes, then 2 or 8 for a longer payload's length, then 4 for a mask key.
inline constexpr std::size_t WS_MIN_HEADER_BYTES = 2;
inline constexpr std::size_t WS_MAX_HEADER_BYTES = 14;
// The longest header a server writes (unmasked, 64-bit length).
inline constexpr std::size_t WS_MAX_SERVER_HEADER_BYTES = 10;
// The most payload a close, ping or pong frame may carry.
inline constexpr std::size_t WS_MAX_CONTROL_PAYLOAD = 125;
// A payload length's top bit is always clear.
inline constexpr std::uint64_t WS_MAX_PAYLOAD_BYTES = (std::uint64_t{1} << 63) - 1;

using WsMaskKey = std::array<std::uint8_t, 4>;

[[nodiscard]] constexpr bool is_ws_control(WsOpcode opcode) noexcept {
  return (static_cast<std::uint8_t>(opcode) & 0x8) != 0;
}

// The opcode a frame's first byte names (its low four bits); nullopt for a reserved one. Enough
// to tell what kind of frame is coming before the rest of its header is in.
[[nodiscard]] constexpr std::optional<WsOpcode> ws_opcode(std::uint8_t first_byte) noexcept {
  const std::uint8_t opcode = first_byte & 0x0F;
  if (opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA)) return static_cast<WsOpcode>(opcode);
  return std::nullopt;
}

struct WsFrameHeader {
  bool fin = false;
  // RSV1, RSV2 and RSV3 as the bits 4, 2 and 1: an extension's business (RSV1 marks a
  // compressed message under permessage-deflate), so the reader reports them without judging.
  std::uint8_t rsv = 0;
  WsOpcode opcode = WsOpcode::continuation;
  bool masked = false;
  // All zero when the frame is not masked.
  WsMaskKey mask{};
  std::uint64_t payload_length = 0;
  // 2 to 14 bytes.
  std::size_t header_length = 0;

  // Header and payload together; never overflows (the payload length's top bit is clear).
  [[nodiscard]] std::uint64_t frame_length() const noexcept {
    return header_length + payload_length;
  }

  friend bool operator==(const WsFrameHeader&, const WsFrameHeader&) = default;
};

// The bytes end inside the header: at least `missing` more are needed (exactly that many once
// the second byte is in, since it says how long the header is).
struct WsFrameIncomplete {
  std::size_t missing = 0;

  friend bool operator==(const WsFrameIncomplete&, const WsFrameIncomplete&) = default;
};

using WsFrameHeaderRead = std::variant<WsFrameIncomplete, WsFrameHeader>;

// Reads the header of the frame that `bytes` starts with, as a client sends it: the header, how
// many more bytes it needs at least, or why no connection state or extension could make it
// valid. Refused, each as soon as the byte that shows it is in: a reserved opcode; a control
// frame that is not final or whose payload is over 125 bytes; a 64-bit length with its top bit
// set; a length not written in its shortest form. Left to the caller (and to Beast, which knows
// the connection): whether the frame is masked, the reserved bits, whether a continuation or
// data frame may come at this point of a message, and any size limit. The payload is not
// looked at; nor is any byte past the header.
Result<WsFrameHeaderRead> parse_ws_frame_header(std::span<const std::uint8_t> bytes);

// The length of the header a server writes before a payload of `payload_length` bytes: 2, 4 or
// 10.
[[nodiscard]] constexpr std::size_t ws_server_header_length(std::uint64_t payload_length) noexcept {
  return payload_length < 126 ? 2 : payload_length <= 0xFFFF ? 4 : 10;
}

// Writes the header of a final, unmasked binary frame carrying `payload_length` bytes into the
// end of `room`, so that it ends where a payload placed right after `room` begins; returns the
// part of `room` it took (ws_server_header_length bytes). Errors: the room is too small, or the
// length is over WS_MAX_PAYLOAD_BYTES; `room` is then left as it was.
Result<std::span<std::uint8_t>> write_ws_binary_header(std::uint64_t payload_length,
                                                       std::span<std::uint8_t> room);

// Unmasks (or masks: the operation is its own inverse) `payload` in place with `mask`.
// `offset` is how far into the frame's payload `payload` starts, for a payload handled in
// pieces; with an all-zero mask (an unmasked frame) nothing changes.
void unmask_ws_payload(std::span<std::uint8_t> payload, const WsMaskKey& mask,
                       std::uint64_t offset = 0) noexcept;

// Follows a client's byte stream on its way to a WebSocket reader, frame by frame, and says
// when the reader, having just returned a message, holds none of the client's bytes: every
// byte handed to it up to then belonged to messages it has returned. A connection at rest then
// waits for the socket itself instead of leaving a read (and its buffers) pending in the
// reader. Each message ends with a final data frame; a control frame between or after
// messages is bytes the reader still holds.
class WsMessageBoundaries {
 public:
  // Bytes just handed to the reader, in order.
  void passed(std::span<const std::uint8_t> bytes) noexcept;
  // The reader has returned one more message.
  void message_taken() noexcept { ++taken_; }

  // Whether the reader holds nothing: every message passed has been taken and no byte has
  // passed since the last one's end. False for good once a header no reader accepts has
  // passed (the reader fails the connection on it).
  [[nodiscard]] bool reader_holds_nothing() const noexcept {
    return !lost_ && taken_ == messages_ && since_message_ == 0;
  }
  // Messages whose last frame has passed whole.
  [[nodiscard]] std::uint64_t messages_passed() const noexcept { return messages_; }

 private:
  // Reads the header collected so far: the bytes it still needs, or 0 once it is complete
  // (or refused: then nothing is followed any more).
  std::size_t read_header() noexcept;
  void frame_passed() noexcept;

  std::array<std::uint8_t, WS_MAX_HEADER_BYTES> header_{};
  std::uint8_t header_bytes_ = 0;  // of the frame being passed, while its header is
  bool in_payload_ = false;
  bool ends_message_ = false;  // the frame being passed is a message's final data frame
  bool lost_ = false;
  std::uint64_t payload_left_ = 0;
  std::uint64_t messages_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t since_message_ = 0;  // bytes passed since the last message's end
};

}  // namespace tavrik_wsbridge::protocol
