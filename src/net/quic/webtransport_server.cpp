#include "net/quic/webtransport_server.hpp"

#include <fmt/format.h>
#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "net/quic/qpack_decode.hpp"
#include "protocol/h3_frame.hpp"
#include "protocol/qpack.hpp"
#include "protocol/quic_varint.hpp"
#include "protocol/webtransport.hpp"

namespace tavrik_wsbridge::net::quic {
namespace {

using protocol::Bytes;

// QPACK's own error codes (RFC 9204 §6).
constexpr std::uint64_t QPACK_DECOMPRESSION_FAILED = 0x200;
constexpr std::uint64_t QPACK_ENCODER_STREAM_ERROR = 0x201;
// A WebTransport stream for a session that is not (or not yet) open.
constexpr std::uint64_t WEBTRANSPORT_BUFFERED_STREAM_REJECTED = 0x3994bd84;
// How long a closing session waits for the client to take its close before the connection
// itself is closed.
constexpr std::chrono::seconds SESSION_CLOSE_BOUND{2};
// A stream's first bytes, before it says what it is, are never longer than this.
constexpr std::size_t MAX_PREAMBLE_BYTES = 16;

AppError h3_error(std::uint64_t code, std::string reason) {
  return AppError{code, std::move(reason)};
}

bool is_client_bidi(std::int64_t id) {
  return (id & 0x3) == 0;
}
bool is_client_uni(std::int64_t id) {
  return (id & 0x3) == 2;
}

void append(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

void erase_front(std::vector<std::uint8_t>& buffer, std::size_t bytes) {
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
}

}  // namespace

WebTransportServer::WebTransportServer(QuicConnection& connection)
    : connection_(&connection),
      peer_(connection.peer()),
      executor_(connection.executor()),
      close_bound_(connection.executor()) {}

WebTransportServer::~WebTransportServer() {
  if (qpack_ != nullptr) nghttp3_qpack_decoder_del(qpack_);
}

const boost::asio::ip::udp::endpoint& WebTransportServer::peer() const {
  return peer_;
}

AppResult WebTransportServer::handshake_completed() {
  // Dynamic table capacity 0: a client's header blocks never wait on its encoder stream.
  if (nghttp3_qpack_decoder_new(&qpack_, 0, 0, nghttp3_mem_default()) != 0) {
    return std::unexpected(h3_error(protocol::H3_INTERNAL_ERROR, "QPACK decoder"));
  }
  auto control = connection_->open_uni_stream();
  if (!control) return std::unexpected(h3_error(protocol::H3_INTERNAL_ERROR, "control stream"));
  control_id_ = *control;
  // ENABLE_CONNECT_PROTOCOL for the extended CONNECT, H3_DATAGRAM for the session's
  // datagrams, and the two settings of the WebTransport draft browsers speak: WebTransport
  // enabled, and one session per connection.
  const std::array settings = {
      protocol::H3Setting{protocol::H3_SETTING_ENABLE_CONNECT_PROTOCOL, 1},
      protocol::H3Setting{protocol::H3_SETTING_H3_DATAGRAM, 1},
      protocol::H3Setting{protocol::H3_SETTING_ENABLE_WEBTRANSPORT, 1},
      protocol::H3Setting{protocol::H3_SETTING_WEBTRANSPORT_MAX_SESSIONS, 1},
  };
  Bytes bytes;
  protocol::append_varint(bytes, protocol::H3_STREAM_CONTROL);
  const Bytes frame = protocol::encode_h3_settings_frame(settings);
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  if (!connection_->write(control_id_, bytes, false)) {
    return std::unexpected(h3_error(protocol::H3_INTERNAL_ERROR, "control stream"));
  }
  return {};
}

AppResult WebTransportServer::stream_data(std::int64_t stream_id,
                                          std::span<const std::uint8_t> data, bool fin) {
  if (ended_) return {};
  auto& stream = streams_[stream_id];
  if (stream.kind == Kind::ignored) return {};
  append(stream.buffer, data);
  if (stream.kind == Kind::unknown) {
    if (auto taken = take_preamble(stream_id, stream); !taken) return taken;
    if (stream.kind == Kind::unknown) {
      if (stream.buffer.size() > MAX_PREAMBLE_BYTES) {
        return std::unexpected(h3_error(protocol::H3_FRAME_ERROR, "stream preamble"));
      }
      return {};
    }
  }
  switch (stream.kind) {
    case Kind::unknown:
    case Kind::ignored:
      stream.buffer.clear();
      return {};
    case Kind::control:
      if (fin) {
        return std::unexpected(
            h3_error(protocol::H3_CLOSED_CRITICAL_STREAM, "client's control stream ended"));
      }
      return take_control(stream);
    case Kind::qpack_encoder: {
      if (fin) {
        return std::unexpected(
            h3_error(protocol::H3_CLOSED_CRITICAL_STREAM, "client's QPACK stream ended"));
      }
      const auto read =
          nghttp3_qpack_decoder_read_encoder(qpack_, stream.buffer.data(), stream.buffer.size());
      if (read < 0) {
        return std::unexpected(h3_error(QPACK_ENCODER_STREAM_ERROR, "QPACK encoder stream"));
      }
      erase_front(stream.buffer, static_cast<std::size_t>(read));
      if (stream.buffer.size() > MAX_FRAME_BYTES) {
        return std::unexpected(h3_error(protocol::H3_EXCESSIVE_LOAD, "QPACK encoder stream"));
      }
      return {};
    }
    case Kind::request:
      return take_request(stream_id, stream, fin);
    case Kind::hello:
      return take_hello(stream_id, stream, fin);
    case Kind::message:
      // One message per stream; past the largest, the rest is not kept but the message is
      // still handed on, so that the handler refuses it by its size as it refuses a datagram.
      if (stream.buffer.size() > MAX_STREAM_MESSAGE_BYTES + 1) {
        stream.buffer.resize(MAX_STREAM_MESSAGE_BYTES + 1);
      }
      if (fin) {
        auto message = std::move(stream.buffer);
        message_stream_done(stream_id);
        if (handler_) handler_->message(message);
      }
      return {};
  }
  return {};
}

AppResult WebTransportServer::take_preamble(std::int64_t stream_id, InStream& stream) {
  if (is_client_bidi(stream_id)) {
    auto preamble = protocol::read_bidi_stream_preamble(stream.buffer);
    if (!preamble)
      return std::unexpected(h3_error(protocol::H3_ID_ERROR, preamble.error().message()));
    if (!*preamble) return {};
    if ((*preamble)->type != protocol::H3_WEBTRANSPORT_BIDI_SIGNAL) {
      stream.kind = Kind::request;
      return {};
    }
    erase_front(stream.buffer, (*preamble)->length);
    const bool for_session = session_open_ && (*preamble)->session_id &&
                             static_cast<std::int64_t>(*(*preamble)->session_id) == *session_id_;
    if (!for_session || hello_id_) {
      // One stream per session: the hello's. Any other is refused, and so is one for a
      // session that is not open.
      stream.kind = Kind::ignored;
      stream.buffer.clear();
      connection_->shutdown_stream(stream_id, for_session ? protocol::H3_REQUEST_REJECTED
                                                          : WEBTRANSPORT_BUFFERED_STREAM_REJECTED);
      return {};
    }
    hello_id_ = stream_id;
    stream.kind = Kind::hello;
    return {};
  }
  if (!is_client_uni(stream_id)) {
    return std::unexpected(h3_error(protocol::H3_STREAM_CREATION_ERROR, "server stream id"));
  }
  auto preamble = protocol::read_uni_stream_preamble(stream.buffer);
  if (!preamble)
    return std::unexpected(h3_error(protocol::H3_ID_ERROR, preamble.error().message()));
  if (!*preamble) return {};
  erase_front(stream.buffer, (*preamble)->length);
  switch ((*preamble)->type) {
    case protocol::H3_STREAM_CONTROL:
      for (const auto& [id, other] : streams_) {
        if (other.kind == Kind::control) {
          return std::unexpected(
              h3_error(protocol::H3_STREAM_CREATION_ERROR, "a second control stream"));
        }
      }
      stream.kind = Kind::control;
      return {};
    case protocol::H3_STREAM_QPACK_ENCODER:
      stream.kind = Kind::qpack_encoder;
      return {};
    case protocol::H3_STREAM_QPACK_DECODER:
      // The bridge's header blocks use no dynamic table: nothing there concerns it.
      stream.kind = Kind::ignored;
      stream.buffer.clear();
      return {};
    case protocol::H3_STREAM_PUSH:
      return std::unexpected(h3_error(protocol::H3_STREAM_CREATION_ERROR, "a client's push"));
    case protocol::H3_STREAM_WEBTRANSPORT: {
      const bool for_session = session_open_ && (*preamble)->session_id &&
                               static_cast<std::int64_t>(*(*preamble)->session_id) == *session_id_;
      if (!for_session) {
        stream.kind = Kind::ignored;
        stream.buffer.clear();
        connection_->stop_reading(stream_id, WEBTRANSPORT_BUFFERED_STREAM_REJECTED);
        return {};
      }
      stream.kind = Kind::message;
      return {};
    }
    default:
      // Unknown types are read and dropped, as HTTP/3 asks; the client is asked to stop.
      stream.kind = Kind::ignored;
      stream.buffer.clear();
      connection_->stop_reading(stream_id, protocol::H3_STREAM_CREATION_ERROR);
      return {};
  }
}

AppResult WebTransportServer::take_control(InStream& stream) {
  for (;;) {
    const auto header = protocol::read_h3_frame_header(stream.buffer);
    if (!header) return {};
    if (header->length > MAX_FRAME_BYTES) {
      return std::unexpected(h3_error(protocol::H3_EXCESSIVE_LOAD, "control frame too large"));
    }
    const std::size_t whole = header->header_length + static_cast<std::size_t>(header->length);
    if (stream.buffer.size() < whole) return {};
    const auto payload =
        std::span<const std::uint8_t>(stream.buffer).subspan(header->header_length, header->length);
    if (!stream.settings_seen) {
      if (header->type != protocol::H3_FRAME_SETTINGS) {
        return std::unexpected(
            h3_error(protocol::H3_MISSING_SETTINGS, "control stream without SETTINGS first"));
      }
      if (auto settings = protocol::parse_h3_settings(payload); !settings) {
        return std::unexpected(h3_error(protocol::H3_SETTINGS_ERROR, settings.error().message()));
      }
      stream.settings_seen = true;
    } else if (header->type == protocol::H3_FRAME_SETTINGS ||
               header->type == protocol::H3_FRAME_DATA ||
               header->type == protocol::H3_FRAME_HEADERS ||
               header->type == protocol::H3_FRAME_PUSH_PROMISE ||
               protocol::is_http2_frame_type(header->type)) {
      return std::unexpected(h3_error(protocol::H3_FRAME_UNEXPECTED, "frame on control stream"));
    }
    // GOAWAY, MAX_PUSH_ID, CANCEL_PUSH and unknown frames need nothing from a server that
    // pushes nothing and serves one session.
    erase_front(stream.buffer, whole);
  }
}

AppResult WebTransportServer::take_request(std::int64_t stream_id, InStream& stream, bool fin) {
  for (;;) {
    const auto header = protocol::read_h3_frame_header(stream.buffer);
    if (!header) break;
    const bool session_stream = session_id_ && *session_id_ == stream_id;
    if (header->length > MAX_FRAME_BYTES) {
      return std::unexpected(h3_error(protocol::H3_EXCESSIVE_LOAD, "request frame too large"));
    }
    const std::size_t whole = header->header_length + static_cast<std::size_t>(header->length);
    if (stream.buffer.size() < whole) break;
    std::vector<std::uint8_t> frame(stream.buffer.begin(),
                                    stream.buffer.begin() + static_cast<std::ptrdiff_t>(whole));
    erase_front(stream.buffer, whole);
    const auto payload = std::span<const std::uint8_t>(frame).subspan(header->header_length);
    if (protocol::is_http2_frame_type(header->type) ||
        header->type == protocol::H3_FRAME_SETTINGS || header->type == protocol::H3_FRAME_GOAWAY ||
        header->type == protocol::H3_FRAME_MAX_PUSH_ID ||
        header->type == protocol::H3_FRAME_CANCEL_PUSH ||
        header->type == protocol::H3_FRAME_PUSH_PROMISE) {
      return std::unexpected(h3_error(protocol::H3_FRAME_UNEXPECTED, "frame on request stream"));
    }
    if (!stream.answered && header->type == protocol::H3_FRAME_HEADERS) {
      stream.answered = true;
      if (auto taken = take_headers(stream_id, stream, payload); !taken) return taken;
      continue;
    }
    if (!stream.answered && header->type == protocol::H3_FRAME_DATA) {
      return std::unexpected(h3_error(protocol::H3_FRAME_UNEXPECTED, "DATA before HEADERS"));
    }
    if (session_stream && session_open_ && header->type == protocol::H3_FRAME_DATA) {
      if (auto taken = take_capsules(payload); !taken) return taken;
    }
    // Trailers, and a rejected request's body: nothing the bridge needs.
  }
  if (stream.buffer.size() > MAX_FRAME_BYTES + protocol::MAX_H3_FRAME_HEADER_BYTES) {
    return std::unexpected(h3_error(protocol::H3_EXCESSIVE_LOAD, "request stream"));
  }
  if (fin && session_id_ && *session_id_ == stream_id && session_open_) {
    session_closed_by_client();
  }
  return {};
}

AppResult WebTransportServer::take_headers(std::int64_t stream_id, InStream& /*stream*/,
                                           std::span<const std::uint8_t> block) {
  auto decoded = decode_field_section(qpack_, stream_id, block);
  if (!decoded) {
    return std::unexpected(decoded.error() == QpackFailure::no_memory
                               ? h3_error(protocol::H3_INTERNAL_ERROR, "QPACK")
                               : h3_error(QPACK_DECOMPRESSION_FAILED, "request headers"));
  }
  std::map<std::string, std::string> fields;
  // A repeated field keeps its first value: none the bridge reads may come twice.
  for (auto& [name, value] : *decoded) fields.try_emplace(std::move(name), std::move(value));

  const auto field = [&](const char* name) -> const std::string* {
    auto found = fields.find(name);
    return found == fields.end() ? nullptr : &found->second;
  };
  const auto* method = field(":method");
  const auto* protocol_name = field(":protocol");
  const auto* scheme = field(":scheme");
  const auto* path = field(":path");
  const auto* authority = field(":authority");
  if (method == nullptr || *method != "CONNECT") {
    respond(stream_id, 405, true);
    return {};
  }
  if (protocol_name == nullptr || scheme == nullptr || path == nullptr || authority == nullptr ||
      *scheme != "https" || path->empty()) {
    respond(stream_id, 400, true);
    return {};
  }
  if (*protocol_name != "webtransport") {
    respond(stream_id, 501, true);
    return {};
  }
  if (session_id_) {
    // One session per connection, as the settings said.
    respond(stream_id, 429, true);
    return {};
  }
  session_id_ = stream_id;
  SessionRequest request{*authority, *path, std::nullopt};
  if (const auto* origin = field("origin")) request.origin = *origin;
  if (handler_) handler_->requested(request);
  return {};
}

AppResult WebTransportServer::take_capsules(std::span<const std::uint8_t> data) {
  append(capsules_, data);
  for (;;) {
    const auto header = protocol::read_capsule_header(capsules_);
    if (!header) break;
    if (header->length > MAX_FRAME_BYTES) {
      return std::unexpected(h3_error(protocol::H3_EXCESSIVE_LOAD, "capsule too large"));
    }
    const std::size_t whole = header->header_length + static_cast<std::size_t>(header->length);
    if (capsules_.size() < whole) break;
    if (header->type == protocol::CAPSULE_CLOSE_WEBTRANSPORT_SESSION) {
      const auto value =
          std::span<const std::uint8_t>(capsules_).subspan(header->header_length, header->length);
      if (auto close = protocol::parse_close_webtransport_session(value); !close) {
        return std::unexpected(h3_error(protocol::H3_MESSAGE_ERROR, close.error().message()));
      }
      capsules_.clear();
      session_closed_by_client();
      return {};
    }
    // DRAIN, DATAGRAM (the bridge takes datagrams as QUIC datagrams only) and unknown
    // capsules are skipped.
    erase_front(capsules_, whole);
  }
  return {};
}

AppResult WebTransportServer::take_hello(std::int64_t /*stream_id*/, InStream& stream, bool fin) {
  if (hello_taken_) {
    // The hello stream carries one message each way.
    stream.buffer.clear();
    return {};
  }
  auto line = protocol::read_hello_line(stream.buffer, fin);
  if (!line) {
    hello_taken_ = true;
    if (handler_) handler_->hello(std::unexpected(line.error()));
    return {};
  }
  if (!*line) return {};
  hello_taken_ = true;
  const std::string text((*line)->text);
  stream.buffer.clear();
  if (handler_) handler_->hello(std::string_view(text));
  return {};
}

AppResult WebTransportServer::stream_reset(std::int64_t stream_id, std::uint64_t /*code*/) {
  if (session_id_ && *session_id_ == stream_id && session_open_) session_closed_by_client();
  if (auto found = streams_.find(stream_id);
      found != streams_.end() && found->second.kind == Kind::message) {
    message_stream_done(stream_id);
  }
  return {};
}

// ngtcp2 0.12 never reports the end of a unidirectional stream the client opened (fixed in
// 0.14): the client's credit for another is given back when the stream's content is taken, and
// its state here goes then. ngtcp2 keeps its own state of each such stream for the connection's
// life, so a connection gets at most MAX_MESSAGE_STREAMS of them (a player's large messages are
// rare; datagrams are untouched).
void WebTransportServer::message_stream_done(std::int64_t stream_id) {
  streams_.erase(stream_id);
  if (connection_ == nullptr || ++message_streams_ >= MAX_MESSAGE_STREAMS) return;
  connection_->allow_uni_stream();
}

void WebTransportServer::stream_closed(std::int64_t stream_id) {
  streams_.erase(stream_id);
  // A session the bridge closed keeps its connection until the client closes that, or the
  // bound: a browser that sees the connection end before it has handed the session's close to
  // the page reports a lost connection instead of the code and the reason.
}

AppResult WebTransportServer::datagram(std::span<const std::uint8_t> payload) {
  auto datagram = protocol::read_h3_datagram(payload);
  if (!datagram) {
    return std::unexpected(h3_error(protocol::H3_DATAGRAM_ERROR, datagram.error().message()));
  }
  // A datagram for no open session is dropped, as HTTP datagrams for an unknown stream are.
  if (!session_open_ || closing_ ||
      static_cast<std::int64_t>(datagram->stream_id) != *session_id_) {
    return {};
  }
  if (handler_) handler_->message(datagram->payload);
  return {};
}

void WebTransportServer::packets_taken() {
  if (handler_) handler_->packets_taken();
}

void WebTransportServer::ended(const ConnectionEnd& end) {
  if (ended_) return;
  ended_ = true;
  connection_ = nullptr;
  close_bound_.cancel();
  if (auto handler = std::move(handler_)) {
    handler->ended(SessionEnd{end, closed_by_client_});
  }
}

void WebTransportServer::session_closed_by_client() {
  if (closed_by_client_ || connection_ == nullptr) return;
  closed_by_client_ = true;
  // The client answering the bridge's own close: the connection ends when the client ends it,
  // or at the bound (see `stream_closed`).
  if (closing_) return;
  // The session was the connection's only use: it ends with it.
  connection_->close(protocol::H3_NO_ERROR, "");
}

void WebTransportServer::respond(std::int64_t stream_id, unsigned status, bool fin) {
  if (connection_ == nullptr) return;
  const std::string code = std::to_string(status);
  std::vector<protocol::QpackField> fields = {{":status", code}};
  if (status == 200) fields.emplace_back("sec-webtransport-http3-draft", "draft02");
  const Bytes block = protocol::encode_qpack_field_section(fields);
  Bytes frame = protocol::encode_h3_frame_header(protocol::H3_FRAME_HEADERS, block.size());
  frame.insert(frame.end(), block.begin(), block.end());
  connection_->write(stream_id, frame, fin);
  connection_->flush();
}

void WebTransportServer::accept() {
  if (connection_ == nullptr || !session_id_ || session_open_) return;
  session_open_ = true;
  respond(*session_id_, 200, false);
}

void WebTransportServer::reject(unsigned status) {
  if (connection_ == nullptr || !session_id_ || session_open_) return;
  respond(*session_id_, status, true);
}

bool WebTransportServer::reply_hello(std::string_view text) {
  if (connection_ == nullptr || !hello_id_) return false;
  auto line = protocol::encode_hello_line(text);
  if (!line) return false;
  const bool written = connection_->write(*hello_id_, *line, true);
  connection_->flush();
  return written;
}

std::size_t WebTransportServer::max_datagram_message() const {
  if (connection_ == nullptr || !session_id_) return 0;
  const std::size_t room = connection_->max_datagram_payload();
  const std::size_t prefix =
      protocol::h3_datagram_prefix_size(static_cast<std::uint64_t>(*session_id_));
  return room > prefix ? room - prefix : 0;
}

Sent WebTransportServer::send(std::span<const std::uint8_t> message) {
  if (connection_ == nullptr || !session_open_ || closing_) return Sent::dropped;
  const auto session = static_cast<std::uint64_t>(*session_id_);
  if (message.size() <= max_datagram_message()) {
    Bytes prefix;
    protocol::append_h3_datagram_prefix(prefix, session);
    return connection_->send_datagram(prefix, message) ? Sent::datagram : Sent::dropped;
  }
  auto stream = connection_->open_uni_stream();
  if (!stream) return Sent::dropped;
  Bytes bytes = protocol::webtransport_uni_preamble(session);
  bytes.insert(bytes.end(), message.begin(), message.end());
  if (!connection_->write(*stream, bytes, true)) {
    connection_->shutdown_stream(*stream, protocol::H3_REQUEST_CANCELLED);
    return Sent::dropped;
  }
  return Sent::stream;
}

void WebTransportServer::flush() {
  if (connection_ != nullptr) connection_->flush();
}

void WebTransportServer::close(std::uint32_t code, std::string_view reason) {
  if (connection_ == nullptr || closing_) return;
  if (!session_open_) {
    connection_->close(protocol::H3_NO_ERROR, reason);
    return;
  }
  closing_ = true;
  const Bytes capsule = protocol::encode_close_webtransport_session(code, reason);
  Bytes frame = protocol::encode_h3_frame_header(protocol::H3_FRAME_DATA, capsule.size());
  frame.insert(frame.end(), capsule.begin(), capsule.end());
  connection_->write(*session_id_, frame, true);
  connection_->flush();
  close_bound_.expires_after(SESSION_CLOSE_BOUND);
  close_bound_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && self->connection_ != nullptr) {
      self->connection_->close(protocol::H3_NO_ERROR, "");
    }
  });
}

void WebTransportServer::abort(std::uint64_t code, std::string_view reason) {
  if (connection_ != nullptr) connection_->close(code, reason);
}

std::shared_ptr<QuicApplication> serve_webtransport(
    QuicConnection& connection,
    const std::function<std::shared_ptr<SessionHandler>(WebTransportServer&)>& make_handler) {
  auto server = std::make_shared<WebTransportServer>(connection);
  server->set_handler(make_handler(*server));
  return server;
}

}  // namespace tavrik_wsbridge::net::quic
