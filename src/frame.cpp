#include "frame.hpp"

namespace tavrik_wsbridge::frame {

Result<Bytes> encode_frame(std::uint16_t port, std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_PACKET_BYTES) {
    return error::fail("udp datagram {} bytes exceeds MAX_PACKET_BYTES={}", payload.size(),
                       MAX_PACKET_BYTES);
  }
  Bytes out;
  out.reserve(payload.size() + PORT_BYTES);
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<Decoded> decode_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < PORT_BYTES) {
    return error::fail("ws frame too short: {} bytes (need at least {} for port prefix)",
                       frame.size(), PORT_BYTES);
  }
  const auto payload = frame.subspan(PORT_BYTES);
  if (payload.size() > MAX_PACKET_BYTES) {
    return error::fail("ws frame payload {} bytes exceeds MAX_PACKET_BYTES={}", payload.size(),
                       MAX_PACKET_BYTES);
  }
  const auto port = static_cast<std::uint16_t>((frame[0] << 8) | frame[1]);
  return Decoded{port, payload};
}

}  // namespace tavrik_wsbridge::frame
