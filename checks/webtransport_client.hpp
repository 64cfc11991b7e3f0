// A WebTransport client for the checks, speaking to the bridge as Chromium does: QUIC v1 on
// ngtcp2 with GnuTLS (the bridge's certificate verified against the check's own authority),
// HTTP/3's control stream with the settings WebTransport asks for, the extended CONNECT, the
// hello on the session's first bidirectional stream, messages as HTTP datagrams or one per
// unidirectional stream, and the session's and the connection's close. It also keeps what a
// check of the QUIC side looks at: Retry packets, the bytes before the handshake, streams the
// bridge reset, and the stream limits.
//
// One connection on loopback, driven by the check's io_context; nothing here blocks, and every
// wait is bounded. With TAVRIK_WT_CLIENT_LOG set in the environment, ngtcp2 logs every packet
// and frame to standard error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "net/async.hpp"
#include "protocol/h3_frame.hpp"
#include "waits.hpp"

struct ngtcp2_conn;
struct gnutls_session_int;
struct gnutls_certificate_credentials_st;
struct nghttp3_qpack_decoder;

namespace tavrik_wsbridge::checks {

struct WtClientOptions {
  boost::asio::ip::udp::endpoint server;
  // The authority the bridge's certificate must chain to. Verification is always on.
  std::filesystem::path ca_file;
  // The name the certificate must carry; an IP address is matched against its IP entries.
  std::string server_name = "127.0.0.1";
  // The one protocol offered in the TLS handshake.
  std::string alpn = "h3";
  // The request's :authority; empty: the server's address and port.
  std::string authority;
  // The request's :path, its query included.
  std::string path = "/";
  std::optional<std::string> origin;
  // A browser ends its side of the CONNECT stream once the session is closed; without it, only
  // the bridge's own bound ends the connection.
  bool answer_session_close = true;
  // Sends the first Initial packet and nothing after it, as a client whose address was spoofed
  // would: what the bridge then sends is all it may send to an address not proven.
  bool mute_after_first_packet = false;
};

// How a message of the session came.
enum class Carrier { datagram, stream };

struct WtMessage {
  Carrier carrier = Carrier::datagram;
  // [port][payload], as the bridge framed it.
  std::vector<std::uint8_t> bytes;
};

// The session's end as the bridge told it: its CLOSE_WEBTRANSPORT_SESSION capsule, or the end
// of the CONNECT stream without one (code 0, no reason, `capsule` false).
struct WtSessionClose {
  std::uint32_t code = 0;
  std::string reason;
  bool capsule = false;
};

// The QUIC connection's end.
struct WtConnectionClose {
  enum class By {
    peer,             // the bridge's CONNECTION_CLOSE
    stateless_reset,  // the bridge no longer knew the connection
    idle_timeout,     // this client's idle timer ran out
    client,           // this client failed, or closed it (`error` tells)
  };
  By by = By::peer;
  // The peer's frame was of the application's kind (HTTP/3 codes), not QUIC's own.
  bool application = false;
  std::uint64_t code = 0;
  std::string reason;
};

std::string describe(const WtConnectionClose& close);

// The bidirectional streams asked for, and the ngtcp2 error of the first one refused (0 when
// every one was opened).
struct OpenedStreams {
  std::vector<std::int64_t> ids;
  int refused_with = 0;
};

class WtClient {
 public:
  // Binds a UDP socket on loopback and prepares the connection (TLS credentials from the CA
  // file); nothing is sent before `handshake`.
  static Result<std::unique_ptr<WtClient>> open(const boost::asio::any_io_executor& executor,
                                                WtClientOptions options);
  // Closes the connection with H3_NO_ERROR when it is still open, as a page that goes does.
  ~WtClient();
  WtClient(const WtClient&) = delete;
  WtClient& operator=(const WtClient&) = delete;

  // Sends the first Initial packet and starts reading: the handshake goes on by itself, for a
  // check that waits on something else meanwhile.
  void start_handshake();
  // The QUIC handshake, until the bridge confirms it (its HANDSHAKE_DONE: its side is done
  // too); once it is done here, the control stream and its SETTINGS go out.
  boost::asio::awaitable<Result<void>> handshake(net::Clock::duration limit = WAIT_LIMIT);
  // The extended CONNECT on the first bidirectional stream: the response's status.
  boost::asio::awaitable<Result<unsigned>> request(net::Clock::duration limit = WAIT_LIMIT);
  // Both.
  boost::asio::awaitable<Result<unsigned>> connect(net::Clock::duration limit = WAIT_LIMIT);
  // Opens the hello stream, writes `text` and a line feed and ends the stream: the text of the
  // line that answers it.
  boost::asio::awaitable<Result<std::string>> hello(std::string text,
                                                    net::Clock::duration limit = WAIT_LIMIT);

  // One message ([port][payload]) as an HTTP datagram; refused when it does not fit one.
  Result<void> send_datagram(std::span<const std::uint8_t> message);
  // One message on a unidirectional stream of its own; held back while the bridge allows no
  // more streams, and sent once it does.
  Result<void> send_on_stream(std::span<const std::uint8_t> message);
  // The next message, by datagram or stream; nullopt when none came within `limit`, or the
  // session or the connection ended first.
  boost::asio::awaitable<std::optional<WtMessage>> next_message(
      net::Clock::duration limit = WAIT_LIMIT);
  // Waits for the session's close; nullopt when none came within `limit`.
  boost::asio::awaitable<std::optional<WtSessionClose>> session_closed(
      net::Clock::duration limit = WAIT_LIMIT);
  // Waits for the connection's end; nullopt when it is still open after `limit`.
  boost::asio::awaitable<std::optional<WtConnectionClose>> connection_closed(
      net::Clock::duration limit = WAIT_LIMIT);
  // Closes the connection now (CONNECTION_CLOSE with an HTTP/3 code).
  void close(std::uint64_t code, std::string_view reason);

  // Raw knobs for the QUIC side.
  // Opens `count` more bidirectional streams of the session, each starting as the hello's
  // stream does (the WebTransport signal and the session's id) and left open.
  OpenedStreams open_session_streams(std::size_t count);
  // Waits until the bridge resets the stream or asks it to stop: the code; nullopt when it did
  // neither within `limit`.
  boost::asio::awaitable<std::optional<std::uint64_t>> stream_reset(
      std::int64_t stream_id, net::Clock::duration limit = WAIT_LIMIT);
  // Moves to a new local port, as a NAT's rebinding does: the next packets leave from it, and
  // what the bridge sends to the old one is lost.
  Result<void> rebind();
  // Stops reading its socket (nothing is acknowledged meanwhile), as a client whose path
  // stalled; `release` takes what waits and reads on.
  void hold();
  void release();
  // Goes silent for good, as a client whose network went away: its socket is closed, nothing
  // is sent or read, and no close is told to anyone.
  void vanish();
  // Takes every packet the socket holds now, without waiting: on loopback, everything the
  // bridge sent before a moment the check saw is there.
  void take_queued();
  // Messages received and not yet taken by `next_message`.
  [[nodiscard]] std::size_t messages_waiting() const noexcept { return messages_.size(); }
  // Whether the bridge's transport parameters forbid active migration.
  [[nodiscard]] bool migration_disabled() const;
  // Retry packets taken (ngtcp2 answers each with a new Initial carrying its token).
  [[nodiscard]] std::size_t retries() const noexcept { return retries_; }
  // UDP payload bytes each way before this client's handshake completed.
  [[nodiscard]] std::size_t received_before_handshake() const noexcept {
    return received_before_handshake_;
  }
  [[nodiscard]] std::size_t sent_before_handshake() const noexcept {
    return sent_before_handshake_;
  }
  // The bridge's SETTINGS, once its control stream brought them.
  [[nodiscard]] const std::optional<std::vector<protocol::H3Setting>>& server_settings() const {
    return server_settings_;
  }
  // The response's fields, in order.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& response_fields() const {
    return response_fields_;
  }
  [[nodiscard]] boost::asio::ip::udp::endpoint local_endpoint() const { return local_; }

 private:
  struct OutStream;
  struct InStream;
  friend struct WtClientCallbacks;

  WtClient(const boost::asio::any_io_executor& executor, WtClientOptions options);
  Result<void> start();
  void read_next();
  void take_packet(std::span<std::uint8_t> packet);
  void write_packets();
  void send_packet(std::span<const std::uint8_t> packet);
  void arm_timer();
  void on_timer();
  void ended(WtConnectionClose close);
  void fail(Error error);
  void write(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin);
  void open_held_streams();

  Result<void> on_handshake_completed();
  Result<void> on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
  Result<void> on_connect_stream(InStream& stream, bool fin);
  Result<void> on_response_headers(std::span<const std::uint8_t> block);
  Result<void> on_capsules(std::span<const std::uint8_t> data);
  Result<void> on_server_uni_stream(InStream& stream, bool fin);
  Result<void> on_datagram(std::span<const std::uint8_t> payload);
  void on_stream_close(std::int64_t stream_id);
  void on_stream_reset(std::int64_t stream_id, std::uint64_t code);

  // Whether the wait for `ready` can end: it holds, or the connection is gone.
  [[nodiscard]] bool done_waiting(bool ready) const;
  [[nodiscard]] Error why_not(std::string_view what) const;

  WtClientOptions options_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
  net::Timer timer_;
  Signal signal_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_int* tls_ = nullptr;
  gnutls_certificate_credentials_st* credentials_ = nullptr;
  nghttp3_qpack_decoder* qpack_ = nullptr;

  std::map<std::int64_t, OutStream> out_;
  std::deque<std::int64_t> sendable_;
  std::deque<std::vector<std::uint8_t>> datagrams_;
  std::deque<std::vector<std::uint8_t>> held_messages_;
  std::map<std::int64_t, InStream> in_;

  bool started_ = false;
  bool vanished_ = false;
  bool held_ = false;
  // A wait for the socket is under way, and which socket it is on.
  bool reading_ = false;
  std::size_t socket_generation_ = 0;
  bool handshake_done_ = false;
  bool handshake_confirmed_ = false;
  std::size_t packets_sent_ = 0;
  std::size_t retries_ = 0;
  std::size_t received_before_handshake_ = 0;
  std::size_t sent_before_handshake_ = 0;

  std::optional<std::int64_t> connect_id_;
  std::optional<unsigned> status_;
  std::vector<std::pair<std::string, std::string>> response_fields_;
  std::vector<std::uint8_t> capsules_;
  std::optional<std::vector<protocol::H3Setting>> server_settings_;
  std::optional<std::int64_t> hello_id_;
  std::optional<std::string> hello_reply_;
  std::deque<WtMessage> messages_;
  std::optional<WtSessionClose> session_close_;
  std::map<std::int64_t, std::uint64_t> resets_;
  std::optional<WtConnectionClose> connection_close_;
  // What failed on this side (TLS, a malformed answer): waits end with it.
  std::optional<Error> failure_;
};

}  // namespace tavrik_wsbridge::checks
