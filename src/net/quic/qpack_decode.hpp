// Reading an HTTP/3 header block with nghttp3's QPACK decoder, as both ends of a WebTransport
// session here use it: no dynamic table, so a block that refers to one cannot be read.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct nghttp3_qpack_decoder;

namespace tavrik_wsbridge::net::quic {

using HeaderField = std::pair<std::string, std::string>;

enum class QpackFailure {
  no_memory,  // the decoder's per-stream state could not be allocated
  malformed,  // the block does not decode, or waits for a dynamic table
};

// The block's fields, in order, as they came (repeats included).
std::expected<std::vector<HeaderField>, QpackFailure> decode_field_section(
    nghttp3_qpack_decoder* decoder, std::int64_t stream_id, std::span<const std::uint8_t> block);

}  // namespace tavrik_wsbridge::net::quic
