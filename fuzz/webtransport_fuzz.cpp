// What a WebTransport session reads from a peer, on arbitrary bytes; each read of a prefix gets
// a buffer of the prefix's own size, so a read past it is caught.
//
// Stream preambles (the input as a unidirectional and as a bidirectional stream): incomplete
// exactly while the prefix is shorter than the numbers the preamble needs (the type, and the
// session id after 0x54 or, bidirectional, 0x41), then the same answer for every longer prefix;
// a session id is refused exactly when it is not a multiple of four; a request takes no byte.
// The writers' preambles read back as the session they were written for.
//
// HTTP datagrams: refused exactly when the input does not start with a whole number or that
// number times four is past MAX_VARINT; otherwise the stream id is the number times four and
// the payload is the rest of the input, in place. The prefix written for that stream id (both
// writers) reads back as it, and is the input's own when the input used the shortest form.
//
// Capsules: the header as the HTTP/3 frame header above. CLOSE_WEBTRANSPORT_SESSION's value is
// accepted exactly from 4 to 4 + 1024 bytes: the code big-endian, the reason the rest, in
// place; written again it reads back the same. Written with the input as its reason, the
// reason read back is the input cut at 1024 bytes or, when the byte at the cut continues a
// UTF-8 character begun at most three bytes before, at that character's start.
//
// The hello: for each prefix, open and ended: the text is the bytes before the first line feed
// (the first 65536 + 1 bytes are searched), the rest is what follows it; with no line feed,
// incomplete while open and within the limit, the whole prefix once ended, refused when empty
// and ended or over the limit. The hello written for the input reads back exactly when the
// input holds no line feed and is within the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/h3_frame.hpp"
#include "protocol/quic_varint.hpp"
#include "protocol/webtransport.hpp"

namespace {

using namespace tavrik_wsbridge::protocol;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "webtransport_fuzz: property broken: %s\n", what);
  std::abort();
}

std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// The preamble the rules give for `input`: how many bytes decide it, and whether it is refused.
struct Expected {
  std::size_t needed = 0;  // past the input's size when it never completes
  bool refused = false;
  StreamPreamble preamble;
};

Expected expected_preamble(std::span<const std::uint8_t> input, bool bidi) {
  Expected e{.needed = input.size() + 1};
  const auto type = read_varint(input);
  if (!type) return e;
  const std::uint64_t with_session = bidi ? H3_WEBTRANSPORT_BIDI_SIGNAL : H3_STREAM_WEBTRANSPORT;
  if (type->value != with_session) {
    e.needed = type->size;
    e.preamble = {.type = type->value, .session_id = std::nullopt, .length = bidi ? 0 : type->size};
    return e;
  }
  const auto session = read_varint(input.subspan(type->size));
  if (!session) return e;
  e.needed = type->size + session->size;
  e.refused = session->value % 4 != 0;
  e.preamble = {.type = type->value, .session_id = session->value, .length = e.needed};
  return e;
}

void check_preambles(std::span<const std::uint8_t> input) {
  for (const bool bidi : {false, true}) {
    const auto expected = expected_preamble(input, bidi);
    for (std::size_t n = 0; n <= std::min<std::size_t>(input.size(), 18); ++n) {
      const auto prefix = copy_of(input.first(n));
      const auto read = bidi ? read_bidi_stream_preamble(prefix) : read_uni_stream_preamble(prefix);
      if (n < expected.needed) {
        require(read && !*read, "incomplete while the preamble's numbers are");
        continue;
      }
      require(read.has_value() == !expected.refused, "refused exactly a session id no session has");
      if (!read) {
        require(!read.error().message().empty(), "a refusal says why");
        continue;
      }
      require(read->has_value() && **read == expected.preamble, "the preamble as its bytes say");
    }
  }
  std::uint64_t session = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(input.size(), 8); ++i) {
    session = (session << 8) | input[i];
  }
  session = (session & MAX_VARINT) & ~std::uint64_t{3};
  const auto uni = webtransport_uni_preamble(session);
  const auto bidi = webtransport_bidi_preamble(session);
  const auto uni_read = read_uni_stream_preamble(uni);
  const auto bidi_read = read_bidi_stream_preamble(bidi);
  require(uni_read && *uni_read && (*uni_read)->session_id == session &&
              (*uni_read)->length == uni.size() && (*uni_read)->type == H3_STREAM_WEBTRANSPORT,
          "a written unidirectional preamble reads back");
  require(bidi_read && *bidi_read && (*bidi_read)->session_id == session &&
              (*bidi_read)->length == bidi.size() &&
              (*bidi_read)->type == H3_WEBTRANSPORT_BIDI_SIGNAL,
          "a written bidirectional preamble reads back");
}

void check_datagram(std::span<const std::uint8_t> input) {
  const auto datagram = copy_of(input);
  const auto read = read_h3_datagram(datagram);
  const auto quarter = read_varint(input);
  require(read.has_value() == (quarter && quarter->value <= MAX_VARINT / 4),
          "refused exactly no number or one past the largest stream id");
  if (!read) {
    require(!read.error().message().empty(), "a refusal says why");
    return;
  }
  require(read->stream_id == quarter->value * 4, "the stream id is four times the number");
  require(read->payload.data() == datagram.data() + quarter->size &&
              read->payload.size() == datagram.size() - quarter->size,
          "the payload is the rest, in place");
  const std::size_t prefix_size = h3_datagram_prefix_size(read->stream_id);
  require(prefix_size == varint_size(quarter->value), "the prefix's shortest size");
  Bytes appended;
  append_h3_datagram_prefix(appended, read->stream_id);
  std::vector<std::uint8_t> buffer(8 + datagram.size() - quarter->size, 0xEE);
  std::ranges::copy(read->payload, buffer.begin() + 8);
  const auto prefix = write_h3_datagram_prefix(read->stream_id, std::span(buffer).first(8));
  require(
      prefix.has_value() && prefix->size() == prefix_size && std::ranges::equal(*prefix, appended),
      "both writers write the prefix");
  const auto again = read_h3_datagram(std::span(buffer).subspan(8 - prefix_size));
  require(again && again->stream_id == read->stream_id &&
              std::ranges::equal(again->payload, read->payload),
          "a framed datagram reads back");
  if (quarter->size == prefix_size) {
    require(std::ranges::equal(appended, input.first(prefix_size)), "written as it came");
  }
  std::vector<std::uint8_t> short_room(prefix_size - 1, 0xEE);
  require(!write_h3_datagram_prefix(read->stream_id, short_room), "too little room refused");
}

void check_capsules(std::span<const std::uint8_t> input) {
  const auto type = read_varint(input);
  const auto length = type ? read_varint(input.subspan(type->size)) : std::nullopt;
  const std::size_t needed = length ? type->size + length->size : input.size() + 1;
  for (std::size_t n = 0; n <= std::min<std::size_t>(input.size(), 18); ++n) {
    const auto prefix = copy_of(input.first(n));
    const auto header = read_capsule_header(prefix);
    require(header.has_value() == (n >= needed), "incomplete exactly while inside the header");
    if (header) {
      require(header->type == type->value && header->length == length->value &&
                  header->header_length == needed,
              "type, then length");
    }
  }

  const auto value = copy_of(input);
  const auto close = parse_close_webtransport_session(value);
  require(close.has_value() == (input.size() >= 4 && input.size() <= 4 + MAX_CLOSE_REASON_BYTES),
          "a close is 4 to 4 + 1024 bytes");
  if (close) {
    const std::uint32_t code = (std::uint32_t{input[0]} << 24) | (std::uint32_t{input[1]} << 16) |
                               (std::uint32_t{input[2]} << 8) | input[3];
    require(close->error_code == code, "the code big-endian");
    require(close->reason.data() == reinterpret_cast<const char*>(value.data()) + 4 &&
                close->reason.size() == value.size() - 4,
            "the reason is the rest, in place");
    const auto capsule = encode_close_webtransport_session(close->error_code, close->reason);
    const auto header = read_capsule_header(capsule);
    require(header && header->type == CAPSULE_CLOSE_WEBTRANSPORT_SESSION &&
                header->header_length + header->length == capsule.size(),
            "written as a whole close capsule");
    require(std::ranges::equal(std::span(capsule).subspan(header->header_length), input),
            "and with the same value");
  }

  // The input as a reason.
  const std::string_view reason(reinterpret_cast<const char*>(input.data()), input.size());
  const auto capsule = encode_close_webtransport_session(7, reason);
  const auto header = read_capsule_header(capsule);
  require(header && header->type == CAPSULE_CLOSE_WEBTRANSPORT_SESSION &&
              header->header_length + header->length == capsule.size(),
          "written as a whole close capsule");
  const auto written =
      parse_close_webtransport_session(std::span(capsule).subspan(header->header_length));
  require(written && written->error_code == 7, "a written close reads back");
  std::size_t cut = std::min(reason.size(), MAX_CLOSE_REASON_BYTES);
  if (reason.size() > MAX_CLOSE_REASON_BYTES) {
    const auto continues = [&](std::size_t i) { return (input[i] & 0xC0) == 0x80; };
    std::size_t start = cut;
    while (start > cut - 3 && continues(start)) --start;
    if (!continues(start)) cut = start;
  }
  require(written->reason == reason.substr(0, cut), "cut at the limit, before a split character");

  const auto drain = encode_drain_webtransport_session();
  const auto drain_header = read_capsule_header(drain);
  require(drain_header && drain_header->type == CAPSULE_DRAIN_WEBTRANSPORT_SESSION &&
              drain_header->length == 0 && drain_header->header_length == drain.size(),
          "a drain is an empty capsule");
}

void check_hello(std::span<const std::uint8_t> input) {
  const auto window = input.first(std::min(input.size(), MAX_HELLO_LINE_BYTES + 1));
  const auto line_feed = std::ranges::find(window, std::uint8_t{0x0A});
  // A few prefixes: around the line feed, and the whole input.
  std::vector<std::size_t> lengths = {0, input.size()};
  if (line_feed != window.end()) {
    const auto at = static_cast<std::size_t>(line_feed - window.begin());
    lengths.insert(lengths.end(), {at, at + 1});
  }
  for (const std::size_t n : lengths) {
    const auto prefix = copy_of(input.first(n));
    const auto searched = prefix.begin() + static_cast<std::ptrdiff_t>(std::min(n, window.size()));
    const auto found = std::find(prefix.begin(), searched, std::uint8_t{0x0A});
    const bool has_line = found != searched;
    for (const bool ended : {false, true}) {
      const auto read = read_hello_line(prefix, ended);
      if (has_line) {
        const auto at = static_cast<std::size_t>(found - prefix.begin());
        require(read && *read, "a line feed within the limit ends the hello");
        require((*read)->text.data() == reinterpret_cast<const char*>(prefix.data()) &&
                    (*read)->text.size() == at,
                "the text is what comes before the line feed");
        require(
            (*read)->rest.data() == prefix.data() + at + 1 && (*read)->rest.size() == n - at - 1,
            "the rest is what follows it");
      } else if (n > MAX_HELLO_LINE_BYTES || (ended && n == 0)) {
        require(!read && !read.error().message().empty(), "refused, saying why");
      } else if (!ended) {
        require(read && !*read, "incomplete while open");
      } else {
        require(read && *read && (*read)->text.size() == n && (*read)->rest.empty(),
                "an ended stream's bytes are the hello");
      }
    }
  }

  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const auto line = encode_hello_line(text);
  require(line.has_value() ==
              (text.find('\n') == std::string_view::npos && text.size() <= MAX_HELLO_LINE_BYTES),
          "written exactly when it has no line feed and fits");
  if (line) {
    const auto read = read_hello_line(*line, false);
    require(read && *read && (*read)->text == text && (*read)->rest.empty(),
            "a written hello reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_preambles(input);
  check_datagram(input);
  check_capsules(input);
  check_hello(input);
  return 0;
}
