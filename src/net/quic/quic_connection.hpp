// One QUIC connection of the listener (ngtcp2): its packets in, its packets out, paced by
// ngtcp2's own timer; its streams' bytes kept until the peer acknowledges them, within a bound;
// its datagrams queued within a bound and sent together. What runs over it (HTTP/3 here) is a
// `QuicApplication`, told of what arrives.
//
// Everything here runs on the endpoint's executor: no locks.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "net/async.hpp"

struct ngtcp2_conn;
struct gnutls_session_int;

namespace tavrik_wsbridge::net::quic {

class QuicConnection;
class QuicEndpoint;
class QuicCredentials;
struct QuicOptions;

// An application-level reason to close a connection: the code goes to the peer in the
// CONNECTION_CLOSE frame, with the reason.
struct AppError {
  std::uint64_t code = 0;
  std::string reason;
};

using AppResult = std::expected<void, AppError>;

// How a connection ended, once, for the application.
struct ConnectionEnd {
  // The local side closed it (an application close, a protocol error of the peer's).
  bool local = false;
  // The QUIC idle timeout or the handshake's time limit ran out.
  bool timed_out = false;
  // What the error said, when there was one: "idle timeout", "closed by peer (0x100): ...".
  std::optional<Error> error;
};

// What runs over a connection. Each call may write through the connection; an error closes it
// with the error's code and reason.
class QuicApplication {
 public:
  virtual ~QuicApplication() = default;

  // The TLS handshake is done: the peer's address is validated, streams may be opened.
  virtual AppResult handshake_completed() = 0;
  // The next bytes of a stream, in order; `fin`: the peer's side of it ends here. The bytes are
  // counted as taken (flow control opens again) when the call returns: what the application
  // keeps of them, it bounds itself.
  virtual AppResult stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                bool fin) = 0;
  // The peer reset the stream (RESET_STREAM) or asked it to stop (STOP_SENDING).
  virtual AppResult stream_reset(std::int64_t /*stream_id*/, std::uint64_t /*code*/) { return {}; }
  // Both sides of the stream are done: its state may go.
  virtual void stream_closed(std::int64_t /*stream_id*/) {}
  // One DATAGRAM frame's payload.
  virtual AppResult datagram(std::span<const std::uint8_t> payload) = 0;
  // The packets of one read have all been taken: what they brought may leave as a batch.
  virtual void packets_taken() {}
  // The connection has ended; nothing may be written from now on. Called once.
  virtual void ended(const ConnectionEnd& end) = 0;
};

// Limits and time limits of every connection of a listener.
struct QuicOptions {
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  // Streams the peer may open, each way: a client needs one request stream and one hello
  // stream, three unidirectional streams of HTTP/3's own, and one per datagram too large for a
  // DATAGRAM frame while it is under way.
  std::uint64_t max_bidi_streams = 4;
  std::uint64_t max_uni_streams = 16;
  // Flow control: bytes the peer may send on one stream / on the connection before the
  // application takes them.
  std::uint64_t stream_window = 16 * 1024;
  std::uint64_t connection_window = 256 * 1024;
  // The largest DATAGRAM frame payload taken from the peer.
  std::uint64_t max_datagram_frame_size = 65'535;
  // Stream bytes written and not yet acknowledged by the peer, in all: past it, `write` refuses.
  std::size_t max_unacked_bytes = 256 * 1024;
  // Datagrams waiting for the congestion window or the pacer: past it, new ones are dropped.
  std::size_t max_pending_datagrams = 64;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  // Made by the endpoint for a client's first Initial packet.
  struct Start;
  static Result<std::shared_ptr<QuicConnection>> accept(QuicEndpoint& endpoint, const Start& start);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  void set_application(std::shared_ptr<QuicApplication> application) {
    application_ = std::move(application);
  }

  // The peer's address as the first packet showed it.
  [[nodiscard]] const boost::asio::ip::udp::endpoint& peer() const noexcept { return peer_; }
  [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept;
  [[nodiscard]] bool handshake_done() const noexcept { return handshake_done_; }
  [[nodiscard]] bool ended() const noexcept { return ended_; }

  // Opens a unidirectional stream of our own; fails when the peer allows no more now.
  Result<std::int64_t> open_uni_stream();
  // Queues bytes (copied) on a stream, and its end with `fin`. False when the connection holds
  // too many unacknowledged bytes already (the write is refused whole), or the stream is gone.
  bool write(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
  // Resets our side of a stream and asks the peer to stop its side, with `code`.
  void shutdown_stream(std::int64_t stream_id, std::uint64_t code);
  // Asks the peer to stop sending on a stream, with `code`.
  void stop_reading(std::int64_t stream_id, std::uint64_t code);
  // Allows the peer one more unidirectional stream (one of its streams has ended).
  void allow_uni_stream();

  // Queues a datagram made of `head` then `body` (copied). False when it was dropped: the queue
  // is full, or it cannot fit a packet (`max_datagram_payload`).
  bool send_datagram(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
  // The largest datagram payload that fits one packet on the connection's path now; 0 before
  // the handshake is done or when the peer takes none.
  [[nodiscard]] std::size_t max_datagram_payload() const;

  // Sends what is queued, as far as congestion control and the pacer let it now; the rest
  // leaves when the connection's timer fires.
  void flush();
  // Closes the connection with an application error code and reason (CONNECTION_CLOSE of type
  // 0x1d) once the peer has acknowledged every stream byte written, or after a second.
  void close(std::uint64_t code, std::string_view reason);

  // The endpoint's side: a packet for this connection, and the end of its part in the endpoint.
  void take_packet(const boost::asio::ip::udp::endpoint& local,
                   const boost::asio::ip::udp::endpoint& remote, std::span<std::uint8_t> packet);
  void packets_taken();
  void forget();
  [[nodiscard]] ngtcp2_conn* native() const noexcept { return conn_; }

 private:
  struct OutStream;
  explicit QuicConnection(QuicEndpoint& endpoint);

  // ngtcp2's callbacks.
  friend struct Callbacks;

  void on_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t bytes);

  [[nodiscard]] bool settled() const noexcept;
  void finish_close();
  void write_packets();
  void arm_timer();
  void on_timer();
  void fail(int liberr);
  void enter_closing();
  void end(ConnectionEnd end);

  QuicEndpoint* endpoint_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_int* tls_ = nullptr;
  // What the TLS session points into (the certificate, the priorities): kept while it lives,
  // however often the listener's certificate is reloaded meanwhile.
  std::shared_ptr<const QuicCredentials> credentials_;
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  std::shared_ptr<QuicApplication> application_;
  boost::asio::ip::udp::endpoint peer_;
  boost::asio::ip::udp::endpoint local_;
  net::Timer timer_;

  std::map<std::int64_t, OutStream> out_;
  std::deque<std::int64_t> sendable_;  // streams with bytes to send, in the order they got them
  std::size_t unacked_bytes_ = 0;
  std::deque<std::vector<std::uint8_t>> datagrams_;

  // A CONNECTION_CLOSE to answer late packets with during the closing period.
  std::vector<std::uint8_t> close_packet_;
  std::optional<AppError> closing_;
  // A close the application asked for, waiting for the last stream bytes to be acknowledged.
  std::optional<AppError> close_pending_;
  net::Timer close_bound_;
  // The error ngtcp2 reported, for the close and the application.
  std::optional<Error> error_;
  bool timed_out_ = false;
  bool handshake_done_ = false;
  bool in_callback_ = false;
  bool ended_ = false;
  bool counted_half_open_ = true;
};

}  // namespace tavrik_wsbridge::net::quic
