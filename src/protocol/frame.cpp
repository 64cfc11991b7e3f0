#include "protocol/frame.hpp"

#include <cassert>

namespace tavrik_wsbridge::protocol {

namespace {

Result<void> check_payload_size(std::size_t payload_bytes) {
  if (payload_bytes > MAX_PACKET_BYTES) {
    return error::fail("udp datagram {} bytes exceeds MAX_PACKET_BYTES={}", payload_bytes,
                       MAX_PACKET_BYTES);
  }
  return {};
}

void write_port(std::uint8_t* out, std::uint16_t port) {
  out[0] = static_cast<std::uint8_t>(port >> 8);
  out[1] = static_cast<std::uint8_t>(port & 0xFF);
}

}  // namespace

Result<Bytes> encode_frame(std::uint16_t port, std::span<const std::uint8_t> payload) {
  if (auto checked = check_payload_size(payload.size()); !checked) {
    return std::unexpected(checked.error());
  }
  Bytes out;
  out.reserve(payload.size() + PORT_BYTES);
  out.resize(PORT_BYTES);
  write_port(out.data(), port);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::span<const std::uint8_t>> encode_frame_in_place(std::uint16_t port,
                                                            std::span<std::uint8_t> buffer,
                                                            std::size_t payload_bytes) {
  if (auto checked = check_payload_size(payload_bytes); !checked) {
    return std::unexpected(checked.error());
  }
  assert(buffer.size() >= PORT_BYTES + payload_bytes);
  write_port(buffer.data(), port);
  return buffer.first(PORT_BYTES + payload_bytes);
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

}  // namespace tavrik_wsbridge::protocol
