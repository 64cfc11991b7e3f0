#include "protocol/webtransport.hpp"

#include <algorithm>

#include "protocol/h3_frame.hpp"
#include "protocol/quic_varint.hpp"

namespace tavrik_wsbridge::protocol {
namespace {

constexpr std::size_t CLOSE_ERROR_CODE_BYTES = 4;
constexpr std::uint8_t LINE_FEED = 0x0A;
// The largest quarter stream id whose stream id is still a number QUIC can write.
constexpr std::uint64_t MAX_QUARTER_STREAM_ID = MAX_VARINT / 4;

// The session id after a WebTransport stream's type, which took `taken` bytes.
Result<std::optional<StreamPreamble>> read_session_id(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t type, std::size_t taken) {
  const auto session = read_varint(bytes.subspan(taken));
  if (!session) return std::nullopt;
  if (!is_client_bidi_stream_id(session->value)) {
    return error::fail("WebTransport stream for session {}, which is no client request stream",
                       session->value);
  }
  return StreamPreamble{
      .type = type, .session_id = session->value, .length = taken + session->size};
}

Bytes webtransport_preamble(std::uint64_t type, std::uint64_t session_id) {
  Bytes out;
  out.reserve(varint_size(type) + varint_size(session_id));
  append_varint(out, type);
  append_varint(out, session_id);
  return out;
}

// A UTF-8 continuation byte (10xxxxxx): never the first of a character.
constexpr bool continues_character(char c) {
  return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80;
}

std::string_view text_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<std::optional<StreamPreamble>> read_uni_stream_preamble(
    std::span<const std::uint8_t> bytes) {
  const auto type = read_varint(bytes);
  if (!type) return std::nullopt;
  if (type->value == H3_STREAM_WEBTRANSPORT) return read_session_id(bytes, type->value, type->size);
  return StreamPreamble{.type = type->value, .session_id = std::nullopt, .length = type->size};
}

Result<std::optional<StreamPreamble>> read_bidi_stream_preamble(
    std::span<const std::uint8_t> bytes) {
  const auto type = read_varint(bytes);
  if (!type) return std::nullopt;
  if (type->value == H3_WEBTRANSPORT_BIDI_SIGNAL) {
    return read_session_id(bytes, type->value, type->size);
  }
  return StreamPreamble{.type = type->value, .session_id = std::nullopt, .length = 0};
}

Bytes webtransport_uni_preamble(std::uint64_t session_id) {
  return webtransport_preamble(H3_STREAM_WEBTRANSPORT, session_id);
}

Bytes webtransport_bidi_preamble(std::uint64_t session_id) {
  return webtransport_preamble(H3_WEBTRANSPORT_BIDI_SIGNAL, session_id);
}

Result<H3Datagram> read_h3_datagram(std::span<const std::uint8_t> datagram) {
  const auto quarter = read_varint(datagram);
  if (!quarter) return error::fail("HTTP datagram cut short in its stream id");
  if (quarter->value > MAX_QUARTER_STREAM_ID) {
    return error::fail("HTTP datagram for quarter stream id {}, past the largest stream id",
                       quarter->value);
  }
  return H3Datagram{.stream_id = quarter->value * 4, .payload = datagram.subspan(quarter->size)};
}

std::size_t h3_datagram_prefix_size(std::uint64_t session_id) noexcept {
  return varint_size(session_id / 4);
}

void append_h3_datagram_prefix(Bytes& out, std::uint64_t session_id) {
  append_varint(out, session_id / 4);
}

Result<std::span<std::uint8_t>> write_h3_datagram_prefix(std::uint64_t session_id,
                                                         std::span<std::uint8_t> room) {
  const std::size_t size = h3_datagram_prefix_size(session_id);
  if (room.size() < size) {
    return error::fail("{} bytes of room for a {}-byte datagram prefix", room.size(), size);
  }
  const auto prefix = room.last(size);
  write_varint(session_id / 4, prefix);
  return prefix;
}

std::optional<CapsuleHeader> read_capsule_header(std::span<const std::uint8_t> bytes) noexcept {
  const auto type = read_varint(bytes);
  if (!type) return std::nullopt;
  const auto length = read_varint(bytes.subspan(type->size));
  if (!length) return std::nullopt;
  return CapsuleHeader{
      .type = type->value, .length = length->value, .header_length = type->size + length->size};
}

Result<WebTransportClose> parse_close_webtransport_session(std::span<const std::uint8_t> value) {
  if (value.size() < CLOSE_ERROR_CODE_BYTES) {
    return error::fail("session close of {} bytes, too short for its error code", value.size());
  }
  const auto reason = value.subspan(CLOSE_ERROR_CODE_BYTES);
  if (reason.size() > MAX_CLOSE_REASON_BYTES) {
    return error::fail("session close reason of {} bytes, over {}", reason.size(),
                       MAX_CLOSE_REASON_BYTES);
  }
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < CLOSE_ERROR_CODE_BYTES; ++i) code = (code << 8) | value[i];
  return WebTransportClose{.error_code = code, .reason = text_view(reason)};
}

Bytes encode_close_webtransport_session(std::uint32_t error_code, std::string_view reason) {
  if (reason.size() > MAX_CLOSE_REASON_BYTES) {
    // Back to the first byte of the character the limit falls in: at most three continuation
    // bytes (10xxxxxx) precede the limit inside one character. A reason that is no UTF-8 there
    // is cut at the limit.
    std::size_t cut = MAX_CLOSE_REASON_BYTES;
    while (cut > MAX_CLOSE_REASON_BYTES - 3 && continues_character(reason[cut])) --cut;
    if (continues_character(reason[cut])) cut = MAX_CLOSE_REASON_BYTES;
    reason = reason.substr(0, cut);
  }
  const std::size_t length = CLOSE_ERROR_CODE_BYTES + reason.size();
  Bytes out;
  out.reserve(varint_size(CAPSULE_CLOSE_WEBTRANSPORT_SESSION) + varint_size(length) + length);
  append_varint(out, CAPSULE_CLOSE_WEBTRANSPORT_SESSION);
  append_varint(out, length);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(error_code >> shift));
  }
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

Bytes encode_drain_webtransport_session() {
  Bytes out;
  append_varint(out, CAPSULE_DRAIN_WEBTRANSPORT_SESSION);
  append_varint(out, 0);
  return out;
}

Result<std::optional<HelloLine>> read_hello_line(std::span<const std::uint8_t> buffered,
                                                 bool ended) {
  const auto window = buffered.first(std::min(buffered.size(), MAX_HELLO_LINE_BYTES + 1));
  const auto end = std::ranges::find(window, LINE_FEED);
  if (end != window.end()) {
    const auto text_bytes = static_cast<std::size_t>(end - window.begin());
    return HelloLine{.text = text_view(buffered.first(text_bytes)),
                     .rest = buffered.subspan(text_bytes + 1)};
  }
  if (buffered.size() > MAX_HELLO_LINE_BYTES) {
    return error::fail("hello longer than {} bytes", MAX_HELLO_LINE_BYTES);
  }
  if (!ended) return std::nullopt;
  if (buffered.empty()) return error::fail("stream closed before handshake");
  return HelloLine{.text = text_view(buffered), .rest = buffered.subspan(buffered.size())};
}

Result<Bytes> encode_hello_line(std::string_view text) {
  if (text.size() > MAX_HELLO_LINE_BYTES) {
    return error::fail("hello of {} bytes, over {}", text.size(), MAX_HELLO_LINE_BYTES);
  }
  if (text.find('\n') != std::string_view::npos) return error::fail("hello holds a line feed");
  Bytes out;
  out.reserve(text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(LINE_FEED);
  return out;
}

}  // namespace tavrik_wsbridge::protocol
