// WebTransport over HTTP/3, as browsers speak it: what the streams of a session start with,
// HTTP datagrams, the capsules on the session's CONNECT stream, and how the hello travels on
// the session's first bidirectional stream. Pure: the caller brings the bytes; what is read is
// a view into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "error.hpp"
#include "protocol/frame.hpp"

namespace tavrik_wsbridge::protocol {

// A session is named by its CONNECT request's stream, which a client opened: a
// client-initiated bidirectional stream, whose id is a multiple of four.
[[nodiscard]] constexpr bool is_client_bidi_stream_id(std::uint64_t stream_id) noexcept {
  return stream_id % 4 == 0;
}

// --- Stream preambles ---

struct StreamPreamble {
  // A unidirectional stream's type (H3_STREAM_*). On a bidirectional stream,
  // H3_WEBTRANSPORT_BIDI_SIGNAL, or the type of the request's first frame.
  std::uint64_t type = 0;
  // The session's id after H3_STREAM_WEBTRANSPORT or H3_WEBTRANSPORT_BIDI_SIGNAL; empty for
  // every other type.
  std::optional<std::uint64_t> session_id;
  // The bytes the preamble takes; the stream's own data follows. 0 for a request: its first
  // frame starts at the stream's first byte and is read whole, type included.
  std::size_t length = 0;

  friend bool operator==(const StreamPreamble&, const StreamPreamble&) = default;
};

// A peer's unidirectional stream: its type, and for a WebTransport stream the session id that
// follows. nullopt while the bytes end inside the preamble. Refused: a session id that no
// session can have (not a client-initiated bidirectional stream's; H3_ID_ERROR). Other types
// take only their type's bytes, known or not: what they carry, and whether the peer may open
// one, is the caller's to judge. Looks at no byte past the preamble.
Result<std::optional<StreamPreamble>> read_uni_stream_preamble(std::span<const std::uint8_t> bytes);

// A client's bidirectional stream: either a WebTransport stream (the signal, then the session
// id: refused as above) or an HTTP/3 request, whose preamble takes no byte. nullopt while the
// bytes end inside the preamble (or inside the first frame's type).
Result<std::optional<StreamPreamble>> read_bidi_stream_preamble(
    std::span<const std::uint8_t> bytes);

// What the bridge writes first on a stream it opens in a session (`session_id` is a
// client-initiated bidirectional stream id).
Bytes webtransport_uni_preamble(std::uint64_t session_id);
Bytes webtransport_bidi_preamble(std::uint64_t session_id);

// --- HTTP datagrams ---

// The code a connection ends with when a peer's datagram is malformed.
inline constexpr std::uint64_t H3_DATAGRAM_ERROR = 0x33;

struct H3Datagram {
  // The request stream the datagram belongs to: for WebTransport, the session's id.
  std::uint64_t stream_id = 0;
  // A view into the caller's datagram.
  std::span<const std::uint8_t> payload;
};

// A QUIC datagram's content: the request stream's id divided by four, then the payload.
// Refused: no complete number in front; a number that, times four, would be past the largest
// stream id. Allocates nothing.
Result<H3Datagram> read_h3_datagram(std::span<const std::uint8_t> datagram);

// The bytes the prefix takes in front of a session's datagrams: 1, 2, 4 or 8.
[[nodiscard]] std::size_t h3_datagram_prefix_size(std::uint64_t session_id) noexcept;

// Appends the prefix of a datagram in the session `session_id` (a client-initiated
// bidirectional stream id, <= MAX_VARINT); the payload goes after it.
void append_h3_datagram_prefix(Bytes& out, std::uint64_t session_id);

// Writes the same prefix at the end of `room`, so that it ends where a payload placed right
// after `room` begins; returns the part of `room` it took. The relay receives datagrams with
// room in front and frames them where they lie. Refused: `room` is smaller than
// h3_datagram_prefix_size (it is then left as it was).
Result<std::span<std::uint8_t>> write_h3_datagram_prefix(std::uint64_t session_id,
                                                         std::span<std::uint8_t> room);

// --- Capsules, on the session's CONNECT stream once the response is sent ---

inline constexpr std::uint64_t CAPSULE_DATAGRAM = 0x00;
inline constexpr std::uint64_t CAPSULE_CLOSE_WEBTRANSPORT_SESSION = 0x2843;
inline constexpr std::uint64_t CAPSULE_DRAIN_WEBTRANSPORT_SESSION = 0x78ae;

// The longest reason a session's close carries.
inline constexpr std::size_t MAX_CLOSE_REASON_BYTES = 1024;

struct CapsuleHeader {
  std::uint64_t type = 0;
  // The value's length as the peer announced it: the caller bounds it.
  std::uint64_t length = 0;
  // The bytes the type and the length took (2 to 16).
  std::size_t header_length = 0;

  friend bool operator==(const CapsuleHeader&, const CapsuleHeader&) = default;
};

// The header of the capsule `bytes` starts with; nullopt while the bytes end inside it. Any two
// numbers make a header; an unknown type is skipped by its length. Looks at no byte past the
// header.
[[nodiscard]] std::optional<CapsuleHeader> read_capsule_header(
    std::span<const std::uint8_t> bytes) noexcept;

struct WebTransportClose {
  std::uint32_t error_code = 0;
  // A view into the caller's bytes. Meant as UTF-8 but not checked: the bridge only logs it,
  // as it logs any text a client chose, and a session that is closing is not refused over its
  // farewell.
  std::string_view reason;
};

// A CLOSE_WEBTRANSPORT_SESSION capsule's value (after its header). Refused: shorter than the
// error code's four bytes; a reason over MAX_CLOSE_REASON_BYTES.
Result<WebTransportClose> parse_close_webtransport_session(std::span<const std::uint8_t> value);

// A whole CLOSE_WEBTRANSPORT_SESSION capsule. A reason over MAX_CLOSE_REASON_BYTES is cut to
// fit, before the UTF-8 character the limit falls in, never inside it.
Bytes encode_close_webtransport_session(std::uint32_t error_code, std::string_view reason);

// A whole DRAIN_WEBTRANSPORT_SESSION capsule: the bridge asks the client to end the session
// soon (it is shutting down).
Bytes encode_drain_webtransport_session();

// --- The hello, on the session's first bidirectional stream ---

// The longest hello (its text, without the line feed): the limit a WebSocket client's
// messages have.
inline constexpr std::size_t MAX_HELLO_LINE_BYTES = 64 * 1024;

struct HelloLine {
  // The hello's text, without the line feed: a view into the caller's bytes.
  std::string_view text;
  // The bytes that came after the line feed: not the hello's, and left to the caller.
  std::span<const std::uint8_t> rest;
};

// Each way, the hello is one JSON text and a line feed. Reads it from the bytes the stream has
// delivered so far (`ended`: and then the stream ended): the hello; nullopt while more bytes
// may still complete it; or refused: MAX_HELLO_LINE_BYTES without a line feed, or the stream
// ended before any byte. A stream that ends after some bytes but no line feed delivered a
// hello all the same: the JSON is whole without the line feed, and a sender that ends its
// side right after it (the line feed forgotten) is understood.
Result<std::optional<HelloLine>> read_hello_line(std::span<const std::uint8_t> buffered,
                                                 bool ended);

// The text and its line feed. Refused: a text that holds a line feed (the reader would cut it
// there) or is over MAX_HELLO_LINE_BYTES.
Result<Bytes> encode_hello_line(std::string_view text);

}  // namespace tavrik_wsbridge::protocol
