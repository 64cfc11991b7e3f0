/*
 * Decodes one complete QPACK field section into name and value strings, feeding it to nghttp3
 * until the decoder reports the section's end. A failure discards the fields read so far.
 */
#include "net/quic/qpack_decode.hpp"

#include <nghttp3/nghttp3.h>

namespace tavrik_wsbridge::net::quic {

std::expected<std::vector<HeaderField>, QpackFailure> decode_field_section(
    nghttp3_qpack_decoder* decoder, std::int64_t stream_id, std::span<const std::uint8_t> block) {
  // Owned here, so errors inside the loop set `failed` and break rather than return, to reach the
  // deletion after it.
  nghttp3_qpack_stream_context* context = nullptr;
  if (nghttp3_qpack_stream_context_new(&context, stream_id, nghttp3_mem_default()) != 0) {
    return std::unexpected(QpackFailure::no_memory);
  }
  std::vector<HeaderField> fields;
  bool failed = false;
  const std::uint8_t* at = block.data();
  std::size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv field;
    std::uint8_t flags = 0;
    const auto read =
        nghttp3_qpack_decoder_read_request(decoder, context, &field, &flags, at, left, 1);
    if (read < 0) {
      failed = true;
      break;
    }
    at += read;
    left -= static_cast<std::size_t>(read);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      // An emitted field comes with references the caller must release, which is done once its
      // bytes are copied.
      const auto name = nghttp3_rcbuf_get_buf(field.name);
      const auto value = nghttp3_rcbuf_get_buf(field.value);
      fields.emplace_back(std::string(reinterpret_cast<const char*>(name.base), name.len),
                          std::string(reinterpret_cast<const char*>(value.base), value.len));
      nghttp3_rcbuf_decref(field.name);
      nghttp3_rcbuf_decref(field.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    // Nothing read with nothing left means that the block stopped before its end; without this
    // test the loop would spin.
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) || (read == 0 && left == 0)) {
      // With no dynamic table, nothing can be waited for.
      failed = true;
      break;
    }
  }
  nghttp3_qpack_stream_context_del(context);
  if (failed) return std::unexpected(QpackFailure::malformed);
  return fields;
}

}  // namespace tavrik_wsbridge::net::quic
