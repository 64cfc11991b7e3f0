// HTTP/3 as far as one WebTransport session per QUIC connection needs it: the control stream
// with the settings WebTransport asks for, the client's extended CONNECT (its header block read
// with nghttp3's QPACK decoder), the session's hello stream, its datagrams (HTTP datagrams
// carrying the session's id) and its unidirectional streams (a datagram too large for a
// DATAGRAM frame, one per stream), and the session's close capsule. What the session is for is
// the `SessionHandler`'s business; every byte the client chose is read by the pure functions of
// `protocol/` and bounded here.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "net/quic/quic_connection.hpp"

struct nghttp3_qpack_decoder;

namespace tavrik_wsbridge::net::quic {

// The request that opens a session, as the client sent it.
struct SessionRequest {
  std::string authority;
  // The path with its query ("/play?token=...").
  std::string path;
  std::optional<std::string> origin;
};

// Why a session ended, once, for the handler.
struct SessionEnd {
  // The QUIC connection's end, or the client's close of the session.
  ConnectionEnd connection;
  // The client closed the session (CLOSE_WEBTRANSPORT_SESSION, or the end of its CONNECT
  // stream) rather than the connection.
  bool closed_by_client = false;
};

class WebTransportServer;

// The bridge's side of one session. Calls come on the endpoint's executor.
class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // An extended CONNECT with :protocol webtransport: answer it with `accept` or `reject`, now
  // or later.
  virtual void requested(const SessionRequest& request) = 0;
  // The hello line arrived on the session's first stream, or that stream failed to bring one.
  virtual void hello(Result<std::string_view> text) = 0;
  // One message of the session: a datagram's payload, or a unidirectional stream's content.
  virtual void message(std::span<const std::uint8_t> bytes) = 0;
  // The packets of one read have all been taken.
  virtual void packets_taken() {}
  virtual void ended(const SessionEnd& end) = 0;
};

// How a message went.
enum class Sent { datagram, stream, dropped };

// The application of one QUIC connection.
class WebTransportServer : public QuicApplication,
                           public std::enable_shared_from_this<WebTransportServer> {
 public:
  // The most a client may send in one HEADERS frame, on the control stream in one frame, or as
  // a capsule: a CONNECT request and its settings are short.
  static constexpr std::size_t MAX_FRAME_BYTES = 16 * 1024;
  // The most a unidirectional stream of the session may carry: one message.
  static constexpr std::size_t MAX_STREAM_MESSAGE_BYTES = 2 + 4096;
  // Unidirectional message streams one connection may open in its life (see
  // `message_stream_done`).
  static constexpr std::size_t MAX_MESSAGE_STREAMS = 4096;

  explicit WebTransportServer(QuicConnection& connection);
  ~WebTransportServer() override;
  WebTransportServer(const WebTransportServer&) = delete;
  WebTransportServer& operator=(const WebTransportServer&) = delete;

  void set_handler(std::shared_ptr<SessionHandler> handler) { handler_ = std::move(handler); }
  [[nodiscard]] const boost::asio::ip::udp::endpoint& peer() const;
  // The event loop the connection runs on.
  [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // Answers the CONNECT: 200 opens the session; `reject` answers `status` and ends the request.
  void accept();
  void reject(unsigned status);
  // Answers the hello on its stream (the text, a line feed, the stream's end).
  bool reply_hello(std::string_view text);
  // Sends one message: a datagram when it fits the path's current maximum, else a
  // unidirectional stream of its own, so that it never holds back another.
  Sent send(std::span<const std::uint8_t> message);
  // Sends what is queued now.
  void flush();
  // Ends the session (CLOSE_WEBTRANSPORT_SESSION with `code` and `reason`), then the connection
  // once the client has it, or after a bound.
  void close(std::uint32_t code, std::string_view reason);
  // Closes the QUIC connection at once with an HTTP/3 error code.
  void abort(std::uint64_t code, std::string_view reason);
  // The largest message that goes as a datagram now.
  [[nodiscard]] std::size_t max_datagram_message() const;

  // QuicApplication.
  AppResult handshake_completed() override;
  AppResult stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                        bool fin) override;
  AppResult stream_reset(std::int64_t stream_id, std::uint64_t code) override;
  void stream_closed(std::int64_t stream_id) override;
  AppResult datagram(std::span<const std::uint8_t> payload) override;
  void packets_taken() override;
  void ended(const ConnectionEnd& end) override;

 private:
  enum class Kind {
    unknown,        // its first bytes are not in yet
    control,        // the client's control stream
    qpack_encoder,  // the client's QPACK encoder stream (fed to the decoder)
    ignored,        // read and dropped (the QPACK decoder stream, unknown types)
    request,        // a bidirectional stream carrying an HTTP/3 request
    hello,          // the session's first bidirectional stream
    message,        // a unidirectional stream of the session: one message
  };
  struct InStream {
    Kind kind = Kind::unknown;
    std::vector<std::uint8_t> buffer;
    bool settings_seen = false;  // control stream
    bool answered = false;       // request stream
  };

  AppResult take_preamble(std::int64_t stream_id, InStream& stream);
  AppResult take_control(InStream& stream);
  AppResult take_request(std::int64_t stream_id, InStream& stream, bool fin);
  AppResult take_headers(std::int64_t stream_id, InStream& stream,
                         std::span<const std::uint8_t> block);
  AppResult take_capsules(std::span<const std::uint8_t> data);
  AppResult take_hello(std::int64_t stream_id, InStream& stream, bool fin);
  void respond(std::int64_t stream_id, unsigned status, bool fin);
  void session_closed_by_client();
  void message_stream_done(std::int64_t stream_id);

  QuicConnection* connection_;
  boost::asio::ip::udp::endpoint peer_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<SessionHandler> handler_;
  nghttp3_qpack_decoder* qpack_ = nullptr;
  std::map<std::int64_t, InStream> streams_;
  std::int64_t control_id_ = -1;
  // The session: its CONNECT stream once a request was taken, accepted once answered 200.
  std::optional<std::int64_t> session_id_;
  bool session_open_ = false;
  std::optional<std::int64_t> hello_id_;
  bool hello_taken_ = false;
  // The CONNECT stream's bytes after the response: DATA frames carrying capsules.
  std::vector<std::uint8_t> capsules_;
  std::vector<std::uint8_t> frames_;
  bool closing_ = false;
  bool closed_by_client_ = false;
  std::size_t message_streams_ = 0;
  bool ended_ = false;
  boost::asio::steady_timer close_bound_;
};

// The application for a new connection: HTTP/3 with one WebTransport session, whose handler
// `make_handler` gives.
std::shared_ptr<QuicApplication> serve_webtransport(
    QuicConnection& connection,
    const std::function<std::shared_ptr<SessionHandler>(WebTransportServer&)>& make_handler);

}  // namespace tavrik_wsbridge::net::quic
