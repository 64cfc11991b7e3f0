// The frame: the content of one binary WebSocket message after the handshake,
// a 2-byte big-endian UDP port followed by at most MAX_PACKET_BYTES of payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"

namespace tavrik_wsbridge::protocol {

// The largest payload a frame carries, which is the largest datagram the system relays.
inline constexpr std::size_t MAX_PACKET_BYTES = 4096;
// The port prefix in front of every payload.
inline constexpr std::size_t PORT_BYTES = 2;

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  std::uint16_t port;
  // A view into the caller's frame: valid as long as the frame is.
  std::span<const std::uint8_t> payload;
};

// One allocation, sized to the frame; fails when the payload exceeds MAX_PACKET_BYTES.
Result<Bytes> encode_frame(std::uint16_t port, std::span<const std::uint8_t> payload);

// Frames a payload that already sits at buffer[PORT_BYTES, PORT_BYTES + payload_bytes), so a
// datagram received there is relayed without an allocation or a copy: writes the port in
// front and returns the frame, a view into `buffer`. Fails as encode_frame does. The buffer
// must hold PORT_BYTES + payload_bytes.
Result<std::span<const std::uint8_t>> encode_frame_in_place(std::uint16_t port,
                                                            std::span<std::uint8_t> buffer,
                                                            std::size_t payload_bytes);

// Allocates nothing on success; fails when shorter than the port or over MAX_PACKET_BYTES.
Result<Decoded> decode_frame(std::span<const std::uint8_t> frame);

}  // namespace tavrik_wsbridge::protocol
