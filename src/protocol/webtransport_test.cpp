#include "protocol/webtransport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <catch2/catch.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "hex.hpp"
#include "protocol/h3_frame.hpp"
#include "protocol/quic_varint.hpp"

namespace tavrik_wsbridge::protocol {
namespace {

using checks::hex_bytes;
using checks::hex_text;

std::span<const std::uint8_t> bytes_in(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using PreambleReader = Result<std::optional<StreamPreamble>> (*)(std::span<const std::uint8_t>);

// "type=0x54 session=4 length=3", "incomplete", or the refusal.
std::string preamble_outcome(PreambleReader read, std::span<const std::uint8_t> bytes) {
  const auto preamble = read(bytes);
  if (!preamble) return preamble.error().message();
  if (!*preamble) return "incomplete";
  const auto& p = **preamble;
  return fmt::format("type={:#x} session={} length={}", p.type,
                     p.session_id ? fmt::format("{}", *p.session_id) : "-", p.length);
}

TEST_CASE("protocol::tests::webtransport_stream_preambles") {
  struct Case {
    const char* stream;
    std::string hex;
    std::string outcome;
    // The bytes that decide the outcome: every shorter prefix is incomplete.
    std::size_t decided_at;
  };
  const std::vector<Case> cases = {
      {"uni", "00", "type=0x0 session=- length=1", 1},
      {"uni", "02 3f 01", "type=0x2 session=- length=1", 1},
      {"uni", "03", "type=0x3 session=- length=1", 1},
      // Unknown types (greasing) take only their type; the caller skips the stream.
      {"uni", "80 00 00 21 ff", "type=0x21 session=- length=4", 4},
      {"uni", "40 54 00 61", "type=0x54 session=0 length=3", 3},
      {"uni", "40 54 04", "type=0x54 session=4 length=3", 3},
      {"uni", "40 54 80 00 40 00 ff", "type=0x54 session=16384 length=6", 6},
      {"uni", "80 00 00 54 ff ff ff ff ff ff ff fc",
       "type=0x54 session=4611686018427387900 length=12", 12},
      {"uni", "40 54 01", "WebTransport stream for session 1, which is no client request stream",
       3},
      {"uni", "40 54 42 02",
       "WebTransport stream for session 514, which is no client request stream", 4},
      // A session's signal on a unidirectional stream is just another unknown type.
      {"uni", "40 41 00", "type=0x41 session=- length=2", 2},

      {"bidi", "40 41 00 61", "type=0x41 session=0 length=3", 3},
      {"bidi", "40 41 08", "type=0x41 session=8 length=3", 3},
      {"bidi", "40 41 ff ff ff ff ff ff ff fc", "type=0x41 session=4611686018427387900 length=10",
       10},
      {"bidi", "40 41 03", "WebTransport stream for session 3, which is no client request stream",
       3},
      // A request: its first frame starts the stream.
      {"bidi", "01 10", "type=0x1 session=- length=0", 1},
      {"bidi", "00 00", "type=0x0 session=- length=0", 1},
      {"bidi", "40 54 00", "type=0x54 session=- length=0", 2},
  };
  for (const auto& c : cases) {
    INFO(c.stream << ": " << c.hex);
    const PreambleReader read =
        std::string_view(c.stream) == "uni" ? read_uni_stream_preamble : read_bidi_stream_preamble;
    const auto bytes = hex_bytes(c.hex);
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      INFO(n << " bytes");
      CHECK(preamble_outcome(read, std::span(bytes).first(n)) ==
            (n < c.decided_at ? "incomplete" : c.outcome));
    }
  }
}

TEST_CASE("protocol::tests::webtransport_preamble_writers") {
  struct Case {
    std::uint64_t session;
    std::string uni;
    std::string bidi;
  };
  const std::vector<Case> cases = {
      {0, "40 54 00", "40 41 00"},
      {60, "40 54 3c", "40 41 3c"},
      {64, "40 54 40 40", "40 41 40 40"},
      {MAX_VARINT - 3, "40 54 ff ff ff ff ff ff ff fc", "40 41 ff ff ff ff ff ff ff fc"},
  };
  for (const auto& c : cases) {
    INFO(c.session);
    const auto uni = webtransport_uni_preamble(c.session);
    const auto bidi = webtransport_bidi_preamble(c.session);
    CHECK(hex_text(uni) == c.uni);
    CHECK(hex_text(bidi) == c.bidi);
    const auto uni_read = read_uni_stream_preamble(uni);
    REQUIRE(uni_read);
    CHECK(*uni_read == StreamPreamble{.type = H3_STREAM_WEBTRANSPORT,
                                      .session_id = c.session,
                                      .length = uni.size()});
    const auto bidi_read = read_bidi_stream_preamble(bidi);
    REQUIRE(bidi_read);
    CHECK(*bidi_read == StreamPreamble{.type = H3_WEBTRANSPORT_BIDI_SIGNAL,
                                       .session_id = c.session,
                                       .length = bidi.size()});
  }
}

TEST_CASE("protocol::tests::h3_datagrams") {
  struct Case {
    std::string hex;
    // "stream=4 payload=61 62", or the refusal.
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"00", "stream=0 payload="},
      {"01 61 62", "stream=4 payload=61 62"},
      {"3f 00", "stream=252 payload=00"},
      // Padded, as any number may be.
      {"40 01 ff", "stream=4 payload=ff"},
      {"40 40 01", "stream=256 payload=01"},
      // The largest quarter id whose stream id QUIC can still write, and the next.
      {"cf ff ff ff ff ff ff ff 07", "stream=4611686018427387900 payload=07"},
      {"d0 00 00 00 00 00 00 00 07",
       "HTTP datagram for quarter stream id 1152921504606846976, past the largest stream id"},
      {"ff ff ff ff ff ff ff ff",
       "HTTP datagram for quarter stream id 4611686018427387903, past the largest stream id"},
      {"", "HTTP datagram cut short in its stream id"},
      {"40", "HTTP datagram cut short in its stream id"},
      {"c0 00 00 00 00 00 00", "HTTP datagram cut short in its stream id"},
  };
  for (const auto& c : cases) {
    INFO(c.hex);
    const auto bytes = hex_bytes(c.hex);
    const auto read = read_h3_datagram(bytes);
    if (!read) {
      CHECK(read.error().message() == c.outcome);
      continue;
    }
    CHECK(fmt::format("stream={} payload={}", read->stream_id, hex_text(read->payload)) ==
          c.outcome);
    // The payload is the datagram's own tail, not a copy.
    CHECK(read->payload.data() + read->payload.size() == bytes.data() + bytes.size());
  }

  // Quarter id 1, then 1200 bytes.
  Bytes datagram(1 + 1'200, 0x5a);
  datagram[0] = 0x01;
  const std::size_t before = checks::allocations_on_this_thread();
  const auto read = read_h3_datagram(datagram);
  const std::size_t after = checks::allocations_on_this_thread();
  CHECK(after == before);
  REQUIRE(read);
  CHECK(read->payload.data() == datagram.data() + 1);
  CHECK(read->payload.size() == 1'200);
}

TEST_CASE("protocol::tests::h3_datagram_prefix_writers") {
  struct Case {
    std::uint64_t session;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {0, "00"},
      {4, "01"},
      {252, "3f"},
      {256, "40 40"},
      {65'532, "7f ff"},
      {65'536, "80 00 40 00"},
      {MAX_VARINT - 3, "cf ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    INFO(c.session);
    const auto expected = hex_bytes(c.hex);
    CHECK(h3_datagram_prefix_size(c.session) == expected.size());

    Bytes appended{0xaa};
    append_h3_datagram_prefix(appended, c.session);
    CHECK(hex_text(appended) == "aa " + c.hex);

    // In place: the prefix right before the payload, which then reads back as the session's.
    Bytes buffer(12, 0xee);
    const std::size_t payload_at = 9;
    buffer[payload_at] = 0x61;
    const auto room = std::span(buffer).first(payload_at);
    const std::size_t before = checks::allocations_on_this_thread();
    const auto prefix = write_h3_datagram_prefix(c.session, room);
    const std::size_t after = checks::allocations_on_this_thread();
    CHECK(after == before);
    REQUIRE(prefix);
    CHECK(hex_text(*prefix) == c.hex);
    CHECK(prefix->data() + prefix->size() == buffer.data() + payload_at);
    CHECK(std::all_of(buffer.begin(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(payload_at - prefix->size()),
                      [](auto b) { return b == 0xee; }));
    const auto read = read_h3_datagram(std::span(buffer).subspan(payload_at - prefix->size()));
    REQUIRE(read);
    CHECK(read->stream_id == c.session);
    CHECK(hex_text(read->payload) == "61 ee ee");

    // Room of exactly its size is enough; one byte less is not, and is left as it was.
    std::vector<std::uint8_t> exact(expected.size());
    CHECK(write_h3_datagram_prefix(c.session, exact));
    std::vector<std::uint8_t> short_room(expected.size() - 1, 0xee);
    const auto refused = write_h3_datagram_prefix(c.session, short_room);
    REQUIRE_FALSE(refused);
    CHECK(refused.error().message() == fmt::format("{} bytes of room for a {}-byte datagram prefix",
                                                   short_room.size(), expected.size()));
    CHECK(std::all_of(short_room.begin(), short_room.end(), [](auto b) { return b == 0xee; }));
  }
}

TEST_CASE("protocol::tests::capsule_headers") {
  struct Case {
    std::string hex;
    CapsuleHeader header;
  };
  const std::vector<Case> cases = {
      {"00 05", {.type = CAPSULE_DATAGRAM, .length = 5, .header_length = 2}},
      {"68 43 07", {.type = CAPSULE_CLOSE_WEBTRANSPORT_SESSION, .length = 7, .header_length = 3}},
      {"80 00 78 ae 00",
       {.type = CAPSULE_DRAIN_WEBTRANSPORT_SESSION, .length = 0, .header_length = 5}},
      {"ff ff ff ff ff ff ff ff c0 00 00 00 00 01 00 00",
       {.type = MAX_VARINT, .length = 65'536, .header_length = 16}},
  };
  for (const auto& c : cases) {
    INFO(c.hex);
    const auto bytes = hex_bytes(c.hex);
    CHECK(read_capsule_header(bytes) == c.header);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      INFO(n << " bytes");
      CHECK_FALSE(read_capsule_header(std::span(bytes).first(n)));
    }
    auto with_value = bytes;
    with_value.insert(with_value.end(), {0xc0, 0x01});
    CHECK(read_capsule_header(with_value) == c.header);
  }
}

TEST_CASE("protocol::tests::close_webtransport_session_read") {
  struct Case {
    std::string value;
    // "code=256 reason=bye", or the refusal.
    std::string outcome;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"\0\0\0\0"s, "code=0 reason="},
      {"\0\0\x01\0bye"s, "code=256 reason=bye"},
      {"\xff\xff\xff\xfe"s, "code=4294967294 reason="},
      // Not UTF-8, taken as it is.
      {"\x12\x34\x56\x78\xff\xfe"s, "code=305419896 reason=\xff\xfe"},
      {"\0\0\0\x01"s + std::string(MAX_CLOSE_REASON_BYTES, 'r'),
       "code=1 reason=" + std::string(MAX_CLOSE_REASON_BYTES, 'r')},
      {"\0\0\0\x01"s + std::string(MAX_CLOSE_REASON_BYTES + 1, 'r'),
       "session close reason of 1025 bytes, over 1024"},
      {"", "session close of 0 bytes, too short for its error code"},
      {"\0\0\0"s, "session close of 3 bytes, too short for its error code"},
  };
  for (const auto& c : cases) {
    INFO(hex_text(bytes_in(c.value)));
    const auto close = parse_close_webtransport_session(bytes_in(c.value));
    if (!close) {
      CHECK(close.error().message() == c.outcome);
      continue;
    }
    CHECK(fmt::format("code={} reason={}", close->error_code, close->reason) == c.outcome);
    CHECK(close->reason.data() == c.value.data() + 4);
  }
}

TEST_CASE("protocol::tests::close_webtransport_session_written") {
  CHECK(hex_text(encode_close_webtransport_session(7, "bye")) == "68 43 07 00 00 00 07 62 79 65");
  CHECK(hex_text(encode_close_webtransport_session(0xfffffffe, "")) == "68 43 04 ff ff ff fe");

  // Over the limit, the reason is cut before the character the limit falls in.
  const std::string a1020(1020, 'a');
  struct Case {
    const char* what;
    std::string reason;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"at the limit", a1020 + "aaaa", 1024},
      {"one byte over", a1020 + "aaaaa", 1024},
      {"a character that ends at the limit", a1020 + "\xF0\x9F\x98\x80" + "b", 1024},
      {"a character that starts at the limit", a1020 + "aaaa\xC3\xA9", 1024},
      {"two bytes, one over", a1020 + "aaa\xC3\xA9", 1023},
      {"three bytes, one over", a1020 + "aa\xE2\x82\xAC", 1022},
      {"four bytes, one over", a1020 + "a\xF0\x9F\x98\x80", 1021},
      {"four bytes, two over", a1020 + "a\xF0\x9F\x98\x80z", 1021},
      {"not UTF-8 there: cut at the limit", a1020 + "\x80\x80\x80\x80\x80\x80", 1024},
  };
  for (const auto& c : cases) {
    INFO(c.what);
    const auto capsule = encode_close_webtransport_session(1, c.reason);
    const auto header = read_capsule_header(capsule);
    REQUIRE(header);
    CHECK(header->type == CAPSULE_CLOSE_WEBTRANSPORT_SESSION);
    REQUIRE(header->header_length + header->length == capsule.size());
    const auto close =
        parse_close_webtransport_session(std::span(capsule).subspan(header->header_length));
    REQUIRE(close);
    CHECK(close->error_code == 1);
    CHECK(close->reason == std::string_view(c.reason).substr(0, c.kept));
  }
}

TEST_CASE("protocol::tests::drain_webtransport_session_written") {
  const auto capsule = encode_drain_webtransport_session();
  CHECK(hex_text(capsule) == "80 00 78 ae 00");
  CHECK(read_capsule_header(capsule) ==
        CapsuleHeader{.type = CAPSULE_DRAIN_WEBTRANSPORT_SESSION, .length = 0, .header_length = 5});
}

// "text=... rest=...", "incomplete", or the refusal.
std::string hello_outcome(std::span<const std::uint8_t> buffered, bool ended) {
  const auto hello = read_hello_line(buffered, ended);
  if (!hello) return hello.error().message();
  if (!*hello) return "incomplete";
  const auto& line = **hello;
  REQUIRE(line.rest.data() + line.rest.size() == buffered.data() + buffered.size());
  if (!line.text.empty())
    REQUIRE(line.text.data() == reinterpret_cast<const char*>(buffered.data()));
  return fmt::format(
      "text={} rest={}", line.text,
      std::string_view(reinterpret_cast<const char*>(line.rest.data()), line.rest.size()));
}

TEST_CASE("protocol::tests::hello_lines") {
  const std::string max(MAX_HELLO_LINE_BYTES, 'x');
  struct Case {
    const char* what;
    std::string buffered;
    std::string open;   // the outcome while the stream is open
    std::string ended;  // and once it has ended
  };
  const std::vector<Case> cases = {
      {"a hello", "{\"v\":1}\n", "text={\"v\":1} rest=", "text={\"v\":1} rest="},
      {"bytes after it are the caller's", "{\"v\":1}\n{\"x\"\n", "text={\"v\":1} rest={\"x\"\n",
       "text={\"v\":1} rest={\"x\"\n"},
      {"no line feed yet", "{\"v\":1}", "incomplete", "text={\"v\":1} rest="},
      {"nothing yet", "", "incomplete", "stream closed before handshake"},
      {"an empty line is the JSON reader's to refuse", "\n", "text= rest=", "text= rest="},
      {"a carriage return stays in the text", "{}\r\n", "text={}\r rest=", "text={}\r rest="},
      {"the longest hello", max + "\n", "text=" + max + " rest=", "text=" + max + " rest="},
      {"the longest hello, no line feed", max, "incomplete", "text=" + max + " rest="},
      {"one byte over, no line feed", max + "x", "hello longer than 65536 bytes",
       "hello longer than 65536 bytes"},
      {"one byte over, then a line feed", max + "x\n", "hello longer than 65536 bytes",
       "hello longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    INFO(c.what);
    CHECK(hello_outcome(bytes_in(c.buffered), false) == c.open);
    CHECK(hello_outcome(bytes_in(c.buffered), true) == c.ended);
  }

  // Byte by byte, nothing until the line feed; then the same hello whatever follows.
  const std::string stream = "{\"host\":\"h\"}\nrest";
  const std::size_t line_feed = stream.find('\n');
  for (std::size_t n = 0; n <= stream.size(); ++n) {
    INFO(n << " bytes");
    const auto outcome = hello_outcome(bytes_in(std::string_view(stream).substr(0, n)), false);
    if (n <= line_feed) {
      CHECK(outcome == "incomplete");
    } else {
      CHECK(outcome ==
            "text={\"host\":\"h\"} rest=" + stream.substr(line_feed + 1, n - line_feed - 1));
    }
  }
}

TEST_CASE("protocol::tests::hello_line_writer") {
  const std::string max(MAX_HELLO_LINE_BYTES, 'x');
  for (const std::string& text : {std::string("{\"v\":1,\"ok\":true}"), std::string(), max}) {
    INFO(text.size());
    const auto line = encode_hello_line(text);
    REQUIRE(line);
    CHECK(line->size() == text.size() + 1);
    CHECK(hello_outcome(*line, false) == "text=" + text + " rest=");
  }
  const auto with_line_feed = encode_hello_line("{\"a\":\n1}");
  REQUIRE_FALSE(with_line_feed);
  CHECK(with_line_feed.error().message() == "hello holds a line feed");
  const auto too_long = encode_hello_line(max + "x");
  REQUIRE_FALSE(too_long);
  CHECK(too_long.error().message() == "hello of 65537 bytes, over 65536");
}

}  // namespace
}  // namespace tavrik_wsbridge::protocol
