// decode_frame on arbitrary bytes: it never crashes, it refuses exactly the frames too short for
// the port or carrying more than MAX_PACKET_BYTES, and what it accepts is a view into the input
// that encode_frame writes back byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "protocol/frame.hpp"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "frame_fuzz: property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrik_wsbridge::protocol;
  const std::span<const std::uint8_t> input(data, size);
  const bool fits = size >= PORT_BYTES && size - PORT_BYTES <= MAX_PACKET_BYTES;

  // The whole input as a payload: written exactly when it fits in a frame.
  const auto wrapped = encode_frame(0x2329, input);
  require(wrapped.has_value() == (size <= MAX_PACKET_BYTES), "encode refuses only oversize");
  if (wrapped) {
    require(wrapped->size() == size + PORT_BYTES, "encoded size is payload + port");
    require((*wrapped)[0] == 0x23 && (*wrapped)[1] == 0x29, "port written big-endian");
    require(std::ranges::equal(std::span(*wrapped).subspan(PORT_BYTES), input),
            "payload copied unchanged");
  }

  const auto decoded = decode_frame(input);
  require(decoded.has_value() == fits, "decode refuses exactly the short and oversize frames");
  if (!decoded) {
    require(!decoded.error().message().empty(), "a refusal says why");
    return 0;
  }
  require(decoded->port == ((data[0] << 8) | data[1]), "port read big-endian");
  require(decoded->payload.data() == data + PORT_BYTES, "payload is a view into the frame");
  require(decoded->payload.size() == size - PORT_BYTES, "payload is the rest of the frame");

  const auto encoded = encode_frame(decoded->port, decoded->payload);
  require(encoded.has_value(), "a decoded frame encodes");
  require(std::ranges::equal(*encoded, input), "encoding gives back the input bytes");

  const auto again = decode_frame(*encoded);
  require(again.has_value(), "an encoded frame decodes");
  require(again->port == decoded->port, "port survives the round trip");
  require(std::ranges::equal(again->payload, decoded->payload), "payload survives the round trip");
  return 0;
}
