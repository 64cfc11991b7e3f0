/*
 * Speaks WebTransport over HTTP/3 to the bridge, with ngtcp2 for QUIC, GnuTLS for TLS and nghttp3
 * for QPACK. Incoming packets go from take_queued through ngtcp2_conn_read_pkt into
 * WtClientCallbacks, whose handlers update the client's state and wake `signal_`; the public
 * coroutines sleep on that signal until their result, a failure or the connection's end appears.
 * Outgoing bytes are queued by write or in `datagrams_` and leave in write_packets, which also
 * rearms the timer. The order is handshake, request, then hello or messages: the CONNECT has to
 * take stream 0, which names the session.
 */
#include "webtransport_client.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "net/quic/qpack_decode.hpp"
#include "protocol/frame.hpp"
#include "protocol/qpack.hpp"
#include "protocol/quic_varint.hpp"
#include "protocol/webtransport.hpp"

namespace tavrik_wsbridge::checks {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// What ngtcp2 writes at most in one packet.
constexpr std::size_t WT_CLIENT_PACKET_BYTES = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Pieces of one stream handed to ngtcp2 per write.
constexpr std::size_t WT_CLIENT_MAX_VECS = 16;
// The most one of the bridge's streams may bring before its end; past it the bridge is wrong.
constexpr std::size_t WT_CLIENT_MAX_STREAM_BYTES = 64 * 1024;
// The session is named by the CONNECT stream, the client's first bidirectional stream.
constexpr std::int64_t WT_CLIENT_SESSION_ID = 0;

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* WT_CLIENT_PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";

// Nanoseconds of the steady clock, the unit of ngtcp2's timestamps. Every time given to ngtcp2
// must come from this clock, since ngtcp2 compares them with each other and arm_timer compares its
// expiry with this.
ngtcp2_tstamp wt_client_now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void wt_client_random(std::uint8_t* dest, std::size_t size) {
  // Fails only when the system's generator does: no connection id is safe then.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, size) != 0) std::abort();
}

Error wt_client_tls_error(int code, std::string_view step) {
  return Error(gnutls_strerror(code)).context(std::string(step));
}

// The low two bits of a QUIC stream id give its kind: bit 0 is set for streams the server opened,
// bit 1 for one-way ones. So 3, 7 and 11 pass, while 0 and 4 are the client's two-way streams and
// 2 and 6 its one-way ones.
bool wt_client_is_server_uni(std::int64_t id) {
  return (id & 0x3) == 3;
}

void wt_client_append(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

void wt_client_erase_front(std::vector<std::uint8_t>& buffer, std::size_t bytes) {
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
}

// Points into `local` and `remote` without copying them, so both must stay alive and in place for
// as long as the path is used.
ngtcp2_path wt_client_path(udp::endpoint& local, udp::endpoint& remote) {
  return ngtcp2_path{
      .local = {.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data()),
                .addrlen = static_cast<ngtcp2_socklen>(local.size())},
      .remote = {.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data()),
                 .addrlen = static_cast<ngtcp2_socklen>(remote.size())},
      .user_data = nullptr,
  };
}

// ngtcp2's own account of every packet and frame, for a check being debugged.
void wt_client_library_log(void* /*user_data*/, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

}  // namespace

std::string describe(const WtConnectionClose& close) {
  const char* by = "the bridge";
  switch (close.by) {
    case WtConnectionClose::By::peer:
      break;
    case WtConnectionClose::By::stateless_reset:
      by = "a stateless reset";
      break;
    case WtConnectionClose::By::idle_timeout:
      by = "the client's idle timeout";
      break;
    case WtConnectionClose::By::client:
      by = "the client";
      break;
  }
  return fmt::format("closed by {} ({} {:#x}){}{}", by, close.application ? "application" : "QUIC",
                     close.code, close.reason.empty() ? "" : ": ", close.reason);
}

// What the TLS session's user pointer points at, so that ngtcp2's crypto helpers can get from the
// session back to the connection. It is allocated on its own and keeps its address until the
// client is destroyed.
struct WtClient::ConnRef {
  ngtcp2_crypto_conn_ref ref{};
};

// One stream's bytes, kept until the stream is closed: ngtcp2 resends from them.
struct WtClient::OutStream {
  // The bytes of one write and their place in the stream. They must neither move nor change while
  // ngtcp2 may resend them, so a new write appends a chunk instead of growing an existing vector.
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset = 0;
  };
  std::deque<Chunk> chunks;
  // Both numbers count from the stream's start: `end` is how many bytes were written so far,
  // `sent` how many of them ngtcp2 has taken.
  std::uint64_t end = 0;
  std::uint64_t sent = 0;
  bool fin = false;
  bool fin_sent = false;
  // True while the stream's id is in `sendable_`, so that it is listed at most once.
  bool queued = false;

  // An end without bytes counts as something to send: after write(id, {}, true) on a stream with
  // everything sent, sent == end, but the FIN still has to go out.
  [[nodiscard]] bool has_to_send() const { return sent < end || (fin && !fin_sent); }
};

// What one of the bridge's streams (or the answer on one of ours) brought so far.
struct WtClient::InStream {
  // Only the bridge's one-way streams leave `unknown`, once their preamble is read. For `ignored`
  // streams later bytes are dropped unread; a message stream becomes one after its end.
  enum class Kind { unknown, control, message, ignored };
  Kind kind = Kind::unknown;
  std::vector<std::uint8_t> buffer;
  bool fin = false;
  bool headers_seen = false;
};

// Static functions with ngtcp2's signatures; `user_data` is the client given to
// ngtcp2_conn_client_new. They run inside ngtcp2 calls such as ngtcp2_conn_read_pkt, so they
// change state, open streams and queue bytes but write no packet, which ngtcp2 forbids from a
// callback. The packets follow from the write_packets call at the end of take_queued.
struct WtClientCallbacks {
  static WtClient& of(void* user_data) { return *static_cast<WtClient*>(user_data); }

  // Keeps the error in the client, because ngtcp2 is told only the generic callback code. That
  // code comes back from ngtcp2_conn_read_pkt, and take_packet answers it with an application
  // close.
  static int failed(WtClient& self, Error error) {
    self.fail(std::move(error));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int handshake_completed(ngtcp2_conn* /*conn*/, void* user_data) {
    auto& self = of(user_data);
    if (auto done = self.on_handshake_completed(); !done) return failed(self, done.error());
    return 0;
  }

  // Comes after handshake_completed, once the bridge's confirmation has arrived. handshake() waits
  // for this flag, while `handshake_done_` already lets streams and datagrams be written.
  static int handshake_confirmed(ngtcp2_conn* /*conn*/, void* user_data) {
    auto& self = of(user_data);
    self.handshake_confirmed_ = true;
    self.signal_.notify();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t /*offset*/, const std::uint8_t* data, std::size_t size,
                              void* user_data, void* /*stream_user_data*/) {
    auto& self = of(user_data);
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    if (auto taken = self.on_stream_data(stream_id, {data, size}, fin); !taken) {
      return failed(self, taken.error());
    }
    // The stream's window and the connection's are both credited at once, as on_stream_data has
    // copied or dropped the bytes. Without this the bridge would stall after 1 MiB on a stream or
    // 8 MiB in total.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, size);
    ngtcp2_conn_extend_max_offset(conn, size);
    return 0;
  }

  static int stream_close(ngtcp2_conn* /*conn*/, std::uint32_t /*flags*/, std::int64_t stream_id,
                          std::uint64_t /*code*/, void* user_data, void* /*stream_user_data*/) {
    of(user_data).on_stream_close(stream_id);
    return 0;
  }

  static int stream_reset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                          std::uint64_t /*final_size*/, std::uint64_t code, void* user_data,
                          void* /*stream_user_data*/) {
    of(user_data).on_stream_reset(stream_id, code);
    return 0;
  }

  // The bridge's request to stop sending is recorded like a reset, so stream_reset() reports
  // whichever of the two came first for the stream.
  static int stream_stop_sending(ngtcp2_conn* /*conn*/, std::int64_t stream_id, std::uint64_t code,
                                 void* user_data, void* /*stream_user_data*/) {
    of(user_data).on_stream_reset(stream_id, code);
    return 0;
  }

  static int recv_datagram(ngtcp2_conn* /*conn*/, std::uint32_t /*flags*/, const std::uint8_t* data,
                           std::size_t size, void* user_data) {
    auto& self = of(user_data);
    if (auto taken = self.on_datagram({data, size}); !taken) return failed(self, taken.error());
    return 0;
  }

  static int recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* header, void* user_data) {
    ++of(user_data).retries_;
    return ngtcp2_crypto_recv_retry_cb(conn, header, user_data);
  }

  static int recv_stateless_reset(ngtcp2_conn* /*conn*/, const ngtcp2_pkt_stateless_reset* /*sr*/,
                                  void* user_data) {
    auto& self = of(user_data);
    // Recorded here because the draining result that take_packet sees looks the same as for an
    // ordinary close; take_packet leaves this record in place and wakes the waiters.
    if (!self.connection_close_) {
      self.connection_close_ = WtConnectionClose{.by = WtConnectionClose::By::stateless_reset,
                                                 .application = false,
                                                 .code = 0,
                                                 .reason = {}};
    }
    return 0;
  }

  static int extend_max_local_streams_uni(ngtcp2_conn* /*conn*/, std::uint64_t /*max_streams*/,
                                          void* user_data) {
    of(user_data).open_held_streams();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                    std::uint64_t /*max_data*/, void* user_data,
                                    void* /*stream_user_data*/) {
    auto& self = of(user_data);
    // write_packets takes a stream blocked by flow control out of `sendable_`, and this puts it
    // back. A stream with nothing left to send, or one still listed, is left alone.
    if (auto found = self.out_.find(stream_id);
        found != self.out_.end() && found->second.has_to_send() && !found->second.queued) {
      found->second.queued = true;
      self.sendable_.push_back(stream_id);
    }
    return 0;
  }

  static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx* /*ctx*/) {
    wt_client_random(dest, size);
  }

  static int get_new_connection_id(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t size, void* /*user_data*/) {
    wt_client_random(cid->data, size);
    cid->datalen = size;
    wt_client_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  // Reads `conn_` when called, not when the reference is set up: start() ties the reference to the
  // TLS session before the connection exists.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<WtClient*>(ref->user_data)->conn_;
  }
};

WtClient::WtClient(const asio::any_io_executor& executor, WtClientOptions options)
    : options_(std::move(options)),
      socket_(executor),
      timer_(executor),
      signal_(executor),
      conn_ref_(std::make_unique<ConnRef>()) {}

// The client is on the heap before start() runs, because start() hands `this` to ngtcp2 and the
// address must not change afterwards. If start() fails halfway, the destructor frees what was made
// so far, checking each handle for null.
Result<std::unique_ptr<WtClient>> WtClient::open(const asio::any_io_executor& executor,
                                                 WtClientOptions options) {
  std::unique_ptr<WtClient> client(new WtClient(executor, std::move(options)));
  if (auto started = client->start(); !started) return std::unexpected(started.error());
  return client;
}

Result<void> WtClient::start() {
  boost::system::error_code ec;
  // Binds to the server's own address with a port chosen by the system, which works only when both
  // ends run on one host, as on loopback. Connecting then limits the socket to packets from the
  // bridge.
  const udp::endpoint any(options_.server.address(), 0);
  socket_.open(any.protocol(), ec);
  if (!ec) socket_.bind(any, ec);
  if (!ec) socket_.connect(options_.server, ec);
  // take_queued reads until recv fails, which on a blocking socket would hang once the queue is
  // empty.
  if (!ec) socket_.non_blocking(true, ec);
  if (!ec) local_ = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(net::error_of(ec).context("WebTransport client socket"));
  if (options_.authority.empty()) {
    options_.authority =
        fmt::format("{}:{}", options_.server.address().to_string(), options_.server.port());
  }

  // TLS: the check's authority only, the name checked, h3 the one protocol offered.
  if (const int rv = gnutls_certificate_allocate_credentials(&credentials_); rv != 0) {
    return std::unexpected(wt_client_tls_error(rv, "TLS credentials"));
  }
  if (const int rv = gnutls_certificate_set_x509_trust_file(credentials_, options_.ca_file.c_str(),
                                                            GNUTLS_X509_FMT_PEM);
      rv <= 0) {
    return std::unexpected(
        wt_client_tls_error(rv, fmt::format("CA file {}", options_.ca_file.string())));
  }
  if (const int rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return std::unexpected(wt_client_tls_error(rv, "TLS session"));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) {
    return error::fail("ngtcp2_crypto_gnutls_configure_client_session failed");
  }
  if (const int rv = gnutls_priority_set_direct(tls_, WT_CLIENT_PRIORITY, nullptr); rv != 0) {
    return std::unexpected(wt_client_tls_error(rv, "TLS priorities"));
  }
  conn_ref_->ref.get_conn = &WtClientCallbacks::get_conn;
  conn_ref_->ref.user_data = this;
  // The user pointer must be the ngtcp2_crypto_conn_ref, not the client: ngtcp2's GnuTLS helpers
  // read it as that type during the handshake.
  gnutls_session_set_ptr(tls_, &conn_ref_->ref);
  if (const int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_); rv != 0) {
    return std::unexpected(wt_client_tls_error(rv, "TLS credentials"));
  }
  gnutls_datum_t alpn{.data = reinterpret_cast<unsigned char*>(options_.alpn.data()),
                      .size = static_cast<unsigned>(options_.alpn.size())};
  // With GNUTLS_ALPN_MANDATORY the handshake fails if the bridge does not pick the offered
  // protocol, instead of going on without one.
  if (const int rv = gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
    return std::unexpected(wt_client_tls_error(rv, "TLS ALPN"));
  }
  boost::system::error_code not_ip;
  asio::ip::make_address(options_.server_name, not_ip);
  if (not_ip) {
    // A name goes in SNI too; an address never does.
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, options_.server_name.data(),
                           options_.server_name.size());
  }
  // Checks the chain and the name during the handshake. A mismatch makes ngtcp2_conn_read_pkt fail
  // with NGTCP2_ERR_CRYPTO, and take_packet turns the verification status into the reported text.
  // GnuTLS keeps the pointer to the name, so `options_.server_name` must not change while the
  // session lives.
  gnutls_session_set_verify_cert(tls_, options_.server_name.c_str(), 0);

  // The ngtcp2_crypto_ entries do the TLS and packet protection; the others lead into the client.
  // There is no entry for acknowledged stream data, so sent bytes are kept until stream_close.
  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = &WtClientCallbacks::handshake_completed;
  callbacks.handshake_confirmed = &WtClientCallbacks::handshake_confirmed;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = &WtClientCallbacks::recv_stream_data;
  callbacks.stream_close = &WtClientCallbacks::stream_close;
  callbacks.recv_stateless_reset = &WtClientCallbacks::recv_stateless_reset;
  callbacks.recv_retry = &WtClientCallbacks::recv_retry;
  callbacks.extend_max_local_streams_uni = &WtClientCallbacks::extend_max_local_streams_uni;
  callbacks.rand = &WtClientCallbacks::rand;
  callbacks.get_new_connection_id = &WtClientCallbacks::get_new_connection_id;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.stream_reset = &WtClientCallbacks::stream_reset;
  callbacks.extend_max_stream_data = &WtClientCallbacks::extend_max_stream_data;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.recv_datagram = &WtClientCallbacks::recv_datagram;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.stream_stop_sending = &WtClientCallbacks::stream_stop_sending;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = wt_client_now();
  settings.max_tx_udp_payload_size = WT_CLIENT_PACKET_BYTES;
  if (std::getenv("TAVRIK_WT_CLIENT_LOG") != nullptr) settings.log_printf = &wt_client_library_log;

  // Room enough that the client never holds the bridge back: streams the bridge opens for
  // large messages are given back as they end, and their bytes are taken as they come.
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Zero means the bridge may open one-way streams only. It starts with 100 of those, and
  // on_server_uni_stream grants one more for each message that ends.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 100;
  params.initial_max_stream_data_bidi_local = 1024 * 1024;
  params.initial_max_stream_data_bidi_remote = 1024 * 1024;
  params.initial_max_stream_data_uni = 1024 * 1024;
  params.initial_max_data = 8 * 1024 * 1024;
  params.max_idle_timeout = 60 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65'535;

  ngtcp2_cid dcid;
  dcid.datalen = 18;
  wt_client_random(dcid.data, dcid.datalen);
  ngtcp2_cid scid;
  scid.datalen = 8;
  wt_client_random(scid.data, scid.datalen);
  auto local = local_;
  auto remote = options_.server;
  const auto path = wt_client_path(local, remote);
  if (const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                            &callbacks, &settings, &params, nullptr, this);
      rv != 0) {
    return std::unexpected(Error(ngtcp2_strerror(rv)).context("QUIC client connection"));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // Zero table capacity and zero blocked streams agree with the SETTINGS sent by
  // on_handshake_completed, which leave QPACK's table at its default.
  if (nghttp3_qpack_decoder_new(&qpack_, 0, 0, nghttp3_mem_default()) != 0) {
    return error::fail("QPACK decoder");
  }
  return {};
}

// Closes towards the bridge while the connection still works, then clears `*alive_`: handlers of
// the socket and the timer may still run after this, and they look at the shared flag before
// touching the client. The connection goes before the TLS session it uses, and the session before
// its credentials.
WtClient::~WtClient() {
  if (conn_ != nullptr && !connection_close_ && started_) close(protocol::H3_NO_ERROR, "");
  *alive_ = false;
  boost::system::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  if (qpack_ != nullptr) nghttp3_qpack_decoder_del(qpack_);
}

// ---------------------------------------------------------------------------------------------
// Waiting

bool WtClient::done_waiting(bool ready) const {
  // A failure or the connection's end also ends a wait, so callers must look whether their result
  // is really there once they wake.
  return ready || failure_.has_value() || connection_close_.has_value();
}

Error WtClient::why_not(std::string_view what) const {
  // A failure is named before the close, because a failed read in take_packet records both and the
  // failure is the cause. With neither, the wait ran out of time.
  if (failure_) return Error(*failure_).context(fmt::format("{}: the client failed", what));
  if (connection_close_) {
    return Error(
        fmt::format("{}: the connection ended first, {}", what, describe(*connection_close_)));
  }
  return Error(fmt::format("{}: nothing came in time", what));
}

void WtClient::start_handshake() {
  // Later calls do nothing. The first write_packets makes ngtcp2 produce the packet with the
  // ClientHello, and `started_` also enables take_queued and the destructor's close.
  if (started_) return;
  started_ = true;
  read_next();
  write_packets();
}

asio::awaitable<Result<void>> WtClient::handshake(net::Clock::duration limit) {
  start_handshake();
  const std::function<bool()> finished = [this] { return done_waiting(handshake_confirmed_); };
  co_await signal_.wait_until(finished, limit);
  if (handshake_confirmed_ && !failure_) co_return Result<void>{};
  co_return std::unexpected(why_not("QUIC handshake"));
}

// Sends the CONNECT once; a second call only waits again for the same response. It must open the
// client's first two-way stream, since WT_CLIENT_SESSION_ID is fixed at 0 and these ids go 0, 4,
// 8.
asio::awaitable<Result<unsigned>> WtClient::request(net::Clock::duration limit) {
  if (!handshake_done_) co_return error::fail("the CONNECT needs the handshake first");
  if (!connect_id_) {
    std::int64_t id = -1;
    if (const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
      co_return std::unexpected(Error(ngtcp2_strerror(rv)).context("open the CONNECT stream"));
    }
    connect_id_ = id;
    std::vector<protocol::QpackField> fields = {
        {":method", "CONNECT"},   {":protocol", "webtransport"},
        {":scheme", "https"},     {":authority", options_.authority},
        {":path", options_.path},
    };
    if (options_.origin) fields.emplace_back("origin", *options_.origin);
    fields.emplace_back("sec-webtransport-http3-draft02", "1");
    const auto block = protocol::encode_qpack_field_section(fields);
    auto frame = protocol::encode_h3_frame_header(protocol::H3_FRAME_HEADERS, block.size());
    frame.insert(frame.end(), block.begin(), block.end());
    // The stream stays open, because its end would end the session.
    write(id, frame, false);
    write_packets();
  }
  const std::function<bool()> answered = [this] { return done_waiting(status_.has_value()); };
  co_await signal_.wait_until(answered, limit);
  // A refusal may be followed at once by the connection's close: the status still counts.
  if (status_) co_return *status_;
  co_return std::unexpected(why_not("the CONNECT's response"));
}

// One limit covers both steps: with 10 s and a handshake of 4 s, the response has 6 s left. The
// maximum with zero keeps the rest from going negative.
asio::awaitable<Result<unsigned>> WtClient::connect(net::Clock::duration limit) {
  const auto deadline = net::Clock::now() + limit;
  if (auto done = co_await handshake(limit); !done) co_return std::unexpected(done.error());
  co_return co_await request(std::max(deadline - net::Clock::now(), net::Clock::duration{}));
}

// Opens the stream on the first call and ends it after the line, so only that call's `text` is
// sent; later calls wait for the same reply. The preamble in front of the line ties the stream to
// the session.
asio::awaitable<Result<std::string>> WtClient::hello(std::string text, net::Clock::duration limit) {
  if (!status_ || *status_ != 200) co_return error::fail("the hello needs an open session");
  if (!hello_id_) {
    std::int64_t id = -1;
    if (const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
      co_return std::unexpected(Error(ngtcp2_strerror(rv)).context("open the hello stream"));
    }
    hello_id_ = id;
    auto bytes = protocol::webtransport_bidi_preamble(WT_CLIENT_SESSION_ID);
    auto line = protocol::encode_hello_line(text);
    if (!line) co_return std::unexpected(line.error());
    bytes.insert(bytes.end(), line->begin(), line->end());
    write(id, bytes, true);
    write_packets();
  }
  const std::function<bool()> replied = [this] {
    return done_waiting(hello_reply_.has_value() || session_close_.has_value());
  };
  co_await signal_.wait_until(replied, limit);
  if (hello_reply_) co_return *hello_reply_;
  if (session_close_) {
    co_return error::fail("the session closed before the hello's reply ({} {:?})",
                          session_close_->code, session_close_->reason);
  }
  co_return std::unexpected(why_not("the hello's reply"));
}

// Datagrams and finished streams share one queue, in the order they were completed. Messages that
// arrived before the session or connection ended are still handed out, one per call; nothing is
// returned only when the queue is empty.
asio::awaitable<std::optional<WtMessage>> WtClient::next_message(net::Clock::duration limit) {
  const std::function<bool()> arrived = [this] {
    return done_waiting(!messages_.empty() || session_close_.has_value());
  };
  co_await signal_.wait_until(arrived, limit);
  if (messages_.empty()) co_return std::nullopt;
  auto message = std::move(messages_.front());
  messages_.pop_front();
  co_return message;
}

asio::awaitable<std::optional<WtSessionClose>> WtClient::session_closed(
    net::Clock::duration limit) {
  const std::function<bool()> closed = [this] { return done_waiting(session_close_.has_value()); };
  co_await signal_.wait_until(closed, limit);
  co_return session_close_;
}

asio::awaitable<std::optional<WtConnectionClose>> WtClient::connection_closed(
    net::Clock::duration limit) {
  // Unlike the other waits, this one is not ended by a failure: after a failed read take_packet
  // still goes on to record the close.
  const std::function<bool()> closed = [this] { return connection_close_.has_value(); };
  co_await signal_.wait_until(closed, limit);
  co_return connection_close_;
}

asio::awaitable<std::optional<std::uint64_t>> WtClient::stream_reset(std::int64_t stream_id,
                                                                     net::Clock::duration limit) {
  const std::function<bool()> reset = [this, stream_id] {
    return done_waiting(resets_.contains(stream_id));
  };
  co_await signal_.wait_until(reset, limit);
  if (auto found = resets_.find(stream_id); found != resets_.end()) co_return found->second;
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Sending

Result<void> WtClient::send_datagram(std::span<const std::uint8_t> message) {
  // Success means that the datagram was queued, not that it arrived: write_packets gives it up
  // after two packets without room for it, and send_packet may lose it.
  if (connection_close_ || failure_) return std::unexpected(why_not("send a datagram"));
  protocol::Bytes datagram;
  protocol::append_h3_datagram_prefix(datagram, WT_CLIENT_SESSION_ID);
  datagram.insert(datagram.end(), message.begin(), message.end());
  const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!handshake_done_ || remote == nullptr || remote->max_datagram_frame_size == 0) {
    return error::fail("the bridge takes no datagrams (yet)");
  }
  // A short header (1 byte, the bridge's connection id, a packet number of up to 4 bytes), the
  // AEAD tag, and the DATAGRAM frame's type and length.
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 1 + 2;
  const std::size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // With an 8-byte connection id the overhead is 1 + 8 + 4 + 16 + 1 + 2 = 32, so a packet of 1200
  // bytes leaves 1168 for the prefix and the message.
  const std::size_t room = packet > overhead ? packet - overhead : 0;
  if (datagram.size() > std::min<std::uint64_t>(room, remote->max_datagram_frame_size)) {
    return error::fail("a datagram of {} bytes does not fit", datagram.size());
  }
  datagrams_.push_back(std::move(datagram));
  write_packets();
  return {};
}

Result<void> WtClient::send_on_stream(std::span<const std::uint8_t> message) {
  if (connection_close_ || failure_) return std::unexpected(why_not("send on a stream"));
  // Every message goes through the held queue, so a new one cannot overtake those still waiting
  // for a stream.
  held_messages_.emplace_back(message.begin(), message.end());
  open_held_streams();
  write_packets();
  return {};
}

void WtClient::open_held_streams() {
  while (!held_messages_.empty() && conn_ != nullptr && !connection_close_) {
    std::int64_t id = -1;
    // Blocked: the rest waits for the bridge's MAX_STREAMS.
    if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return;
    auto bytes = protocol::webtransport_uni_preamble(WT_CLIENT_SESSION_ID);
    const auto& message = held_messages_.front();
    bytes.insert(bytes.end(), message.begin(), message.end());
    // `message` refers into the deque, so its bytes are copied before the pop.
    held_messages_.pop_front();
    write(id, bytes, true);
  }
}

// Opens up to `count` two-way streams and leaves them open, each with the session preamble alone.
// When ngtcp2 refuses one, the loop stops with its error in `refused_with` and the ids opened so
// far are kept: with room for 3 and a count of 5, three ids come back. Call it after request(),
// which must have taken stream 0.
OpenedStreams WtClient::open_session_streams(std::size_t count) {
  const auto first = protocol::webtransport_bidi_preamble(WT_CLIENT_SESSION_ID);
  OpenedStreams opened;
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t id = -1;
    if (const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
      opened.refused_with = rv;
      break;
    }
    opened.ids.push_back(id);
    write(id, first, false);
  }
  write_packets();
  return opened;
}

// Queues bytes; nothing is sent until write_packets runs. Writes of 3 and 5 bytes give chunks at
// offsets 0 and 3 and an `end` of 8. `fin` sticks once set, and no bytes may follow it.
void WtClient::write(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin) {
  auto& stream = out_[stream_id];
  if (!bytes.empty()) {
    stream.chunks.push_back({std::vector<std::uint8_t>(bytes.begin(), bytes.end()), stream.end});
    stream.end += bytes.size();
  }
  stream.fin = stream.fin || fin;
  if (!stream.queued && stream.has_to_send()) {
    stream.queued = true;
    sendable_.push_back(stream_id);
  }
}

// Sends one CONNECTION_CLOSE, which is not repeated if lost, since ended() stops the timer. The
// close is recorded even when no packet could be written, so waiters wake either way.
void WtClient::close(std::uint64_t code, std::string_view reason) {
  if (conn_ == nullptr || connection_close_) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  std::array<std::uint8_t, WT_CLIENT_PACKET_BYTES> packet;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  const auto written = ngtcp2_conn_write_connection_close(
      conn_, &storage.path, &info, packet.data(), packet.size(), &error, wt_client_now());
  if (written > 0) send_packet({packet.data(), static_cast<std::size_t>(written)});
  ended(WtConnectionClose{.by = WtConnectionClose::By::client,
                          .application = true,
                          .code = code,
                          .reason = std::string(reason)});
}

// ---------------------------------------------------------------------------------------------
// Packets

Result<void> WtClient::rebind() {
  if (conn_ == nullptr || connection_close_ || vanished_) return error::fail("nothing to rebind");
  // The new socket is made ready first, so that a failure leaves the old one in use.
  udp::socket fresh(socket_.get_executor());
  boost::system::error_code ec;
  const udp::endpoint any(options_.server.address(), 0);
  fresh.open(any.protocol(), ec);
  if (!ec) fresh.bind(any, ec);
  if (!ec) fresh.connect(options_.server, ec);
  if (!ec) fresh.non_blocking(true, ec);
  udp::endpoint local;
  if (!ec) local = fresh.local_endpoint(ec);
  if (ec) return std::unexpected(net::error_of(ec).context("rebind"));
  // The old socket's pending wait ends with operation_aborted, which read_next's handler ignores.
  boost::system::error_code ignored;
  socket_.close(ignored);
  socket_ = std::move(fresh);
  // Handlers of the old socket see another generation and return before they touch `reading_`,
  // which from here on belongs to the new socket's wait.
  ++socket_generation_;
  reading_ = false;
  local_ = local;
  ngtcp2_addr address{.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data()),
                      .addrlen = static_cast<ngtcp2_socklen>(local_.size())};
  // Changes the address of the current path without starting a migration: to the bridge the
  // packets simply arrive from another port, as behind a NAT that changed its mapping.
  ngtcp2_conn_set_local_addr(conn_, &address);
  read_next();
  return {};
}

bool WtClient::migration_disabled() const {
  const auto* remote = conn_ == nullptr ? nullptr : ngtcp2_conn_get_remote_transport_params(conn_);
  return remote != nullptr && remote->disable_active_migration != 0;
}

// Packets then pile up in the socket's buffer until release() reads them. The pending read wait
// fires at most once more and is not renewed; sending and the timer go on.
void WtClient::hold() {
  held_ = true;
}

void WtClient::release() {
  if (!held_) return;
  held_ = false;
  take_queued();
  if (!connection_close_ && !vanished_) read_next();
}

// Goes silent without a CONNECTION_CLOSE. `connection_close_` is not set by this, so the client
// still counts as connected while nothing is sent, received or timed any more.
void WtClient::vanish() {
  vanished_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
}

// `reading_` keeps at most one wait pending on the current socket. The handler reads what is
// queued and arms the next wait, so the chain goes on until an error, the connection's end or
// hold().
void WtClient::read_next() {
  if (reading_) return;
  reading_ = true;
  const auto socket_generation = socket_generation_;
  socket_.async_wait(udp::socket::wait_read,
                     [this, alive = alive_, socket_generation](boost::system::error_code ec) {
                       // A wait on a socket since replaced (`rebind`) has nothing more to do.
                       if (!*alive || socket_generation != socket_generation_) return;
                       reading_ = false;
                       if (ec || connection_close_ || held_) return;
                       take_queued();
                       if (connection_close_) return;
                       read_next();
                     });
}

void WtClient::take_queued() {
  if (conn_ == nullptr || !started_) return;
  std::array<std::uint8_t, 65'536> buffer;
  while (!connection_close_) {
    const auto received = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
    // Normally the queue is empty. Other errors end the reading in the same way, and lost packets
    // are left to QUIC's own recovery.
    if (received < 0) break;
    take_packet({buffer.data(), static_cast<std::size_t>(received)});
  }
  // Written once after the whole batch, so that acknowledgements and what the callbacks queued can
  // share packets.
  write_packets();
}

void WtClient::take_packet(std::span<std::uint8_t> packet) {
  if (!handshake_done_) received_before_handshake_ += packet.size();
  auto local = local_;
  auto remote = options_.server;
  const auto path = wt_client_path(local, remote);
  ngtcp2_pkt_info info{};
  const int rv =
      ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), wt_client_now());
  signal_.notify();
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error peer;
    ngtcp2_conn_get_connection_close_error(conn_, &peer);
    if (connection_close_) return;  // a stateless reset, already told
    ended(WtConnectionClose{
        .by = WtConnectionClose::By::peer,
        .application = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION,
        .code = peer.error_code,
        .reason = std::string(reinterpret_cast<const char*>(peer.reason), peer.reasonlen)});
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    // The TLS handshake failed here: the certificate's verification says why.
    Error why(fmt::format("TLS alert {}", ngtcp2_conn_get_tls_alert(conn_)));
    const unsigned status = gnutls_session_get_verify_cert_status(tls_);
    if (status != 0) {
      gnutls_datum_t text{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        why = Error(
            fmt::format("certificate verification failed: {}",
                        std::string_view(reinterpret_cast<const char*>(text.data), text.size)));
        gnutls_free(text.data);
      } else {
        why = Error("certificate verification failed");
      }
    }
    // Set before the general line below, which keeps the first failure: so the TLS reason is
    // reported and not just ngtcp2's name for the error.
    if (!failure_) failure_ = why;
  }
  if (!failure_) failure_ = Error(ngtcp2_strerror(rv)).context("QUIC read");
  // Our own close: TLS's alert, or the protocol's violation, as ngtcp2 names it.
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  // A TLS alert travels as 0x100 plus the alert's number: alert 42 gives code 0x12a.
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else if (rv != NGTCP2_ERR_CALLBACK_FAILURE) {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_application_error(&error, protocol::H3_GENERAL_PROTOCOL_ERROR,
                                                        nullptr, 0);
  }
  std::array<std::uint8_t, WT_CLIENT_PACKET_BYTES> close_packet;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  const auto written =
      ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, close_packet.data(),
                                         close_packet.size(), &error, wt_client_now());
  if (written > 0) send_packet({close_packet.data(), static_cast<std::size_t>(written)});
  ended(WtConnectionClose{.by = WtConnectionClose::By::client,
                          .application = false,
                          .code = error.error_code,
                          .reason = fmt::format("{:#}", *failure_)});
}

void WtClient::send_packet(std::span<const std::uint8_t> packet) {
  // A muted client gets one packet out and loses the rest: with `packets_sent_` at 1 each further
  // call returns here. ngtcp2 is not told and goes on as if they had been sent.
  if (vanished_ || (options_.mute_after_first_packet && packets_sent_ > 0)) return;
  ++packets_sent_;
  if (!handshake_done_) sent_before_handshake_ += packet.size();
  // Loopback: a packet the socket has no room for is lost, as on any path.
  (void)::send(socket_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT);
}

// Asks ngtcp2 for packets and sends them until it has nothing more or may not send more for now.
// Datagrams go first, then the streams in `sendable_` order; with neither, the call still runs
// with stream id -1 and yields acknowledgements, handshake data and resends. The limit of 256
// packets bounds one call, except that a packet in progress is still finished.
void WtClient::write_packets() {
  if (conn_ == nullptr || connection_close_) return;
  std::array<std::uint8_t, WT_CLIENT_PACKET_BYTES> packet;
  const std::size_t max_packet =
      std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), packet.size());
  const auto now = wt_client_now();
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  int refusals = 0;
  // As the bridge's: a packet left open (WRITE_MORE) is completed before the loop ends.
  bool packet_open = false;
  for (int packets = 0; packets < 256 || packet_open;) {
    ngtcp2_ssize written = 0;
    packet_open = false;
    if (!datagrams_.empty() && handshake_done_) {
      const auto& datagram = datagrams_.front();
      ngtcp2_vec vec{.base = const_cast<std::uint8_t*>(datagram.data()), .len = datagram.size()};
      int accepted = 0;
      written =
          ngtcp2_conn_writev_datagram(conn_, &storage.path, &info, packet.data(), max_packet,
                                      &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, now);
      // Once `accepted` is set the datagram's bytes are in the packet, whatever the call returns,
      // so the pop comes before the result is looked at.
      if (accepted != 0) {
        datagrams_.pop_front();
        refusals = 0;
      }
      // The packet has room left, and ngtcp2 must be called again with the same buffer before it
      // can be sent.
      if (written == NGTCP2_ERR_WRITE_MORE) {
        packet_open = true;
        continue;
      }
      if (written < 0) {
        fail(Error(ngtcp2_strerror(static_cast<int>(written))).context("QUIC datagram"));
        return;
      }
      // A packet full of other frames left no room: the datagram tries the next one, and is
      // lost after two, as the bridge's are.
      if (written > 0 && accepted == 0 && ++refusals >= 2) {
        datagrams_.pop_front();
        refusals = 0;
      }
    } else {
      std::array<ngtcp2_vec, WT_CLIENT_MAX_VECS> vecs;
      std::size_t count = 0;
      std::int64_t stream_id = -1;
      // MORE only with stream bytes to pack: without any, the call completes the packet the
      // datagrams before it began.
      std::uint32_t flags = 0;
      OutStream* stream = nullptr;
      // Finds the first listed stream that still exists and has something to send. Ids of closed
      // streams fall out here, since on_stream_close leaves `sendable_` alone.
      while (handshake_done_ && !sendable_.empty()) {
        auto found = out_.find(sendable_.front());
        if (found == out_.end() || !found->second.has_to_send()) {
          if (found != out_.end()) found->second.queued = false;
          sendable_.pop_front();
          continue;
        }
        stream = &found->second;
        stream_id = found->first;
        break;
      }
      if (stream != nullptr) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
        // Offers the bytes not yet taken, across chunk borders. With 3 bytes at offset 0, 5 bytes
        // at offset 3 and sent == 4, the first chunk is passed over and the second is offered
        // without its first byte, 4 bytes in all.
        for (auto& chunk : stream->chunks) {
          const std::uint64_t chunk_end = chunk.offset + chunk.bytes.size();
          if (chunk_end <= stream->sent) continue;
          const auto skip = static_cast<std::size_t>(
              stream->sent > chunk.offset ? stream->sent - chunk.offset : 0);
          vecs[count++] =
              ngtcp2_vec{.base = chunk.bytes.data() + skip, .len = chunk.bytes.size() - skip};
          if (count == vecs.size()) break;
        }
        std::uint64_t offered = 0;
        for (std::size_t i = 0; i < count; ++i) offered += vecs[i].len;
        // FIN only if the pieces reach the stream's end: in the example above 4 + 4 == 8. If
        // `vecs` was full before the last chunk, it waits for a later call.
        if (stream->fin && stream->sent + offered == stream->end) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      ngtcp2_ssize taken = -1;
      written = ngtcp2_conn_writev_stream(conn_, &storage.path, &info, packet.data(), max_packet,
                                          &taken, flags, stream_id, vecs.data(), count, now);
      // `taken` is -1 when nothing of the stream was accepted, while 0 is a real result: a FIN
      // without bytes. ngtcp2 may take less than offered, so the FIN counts as sent only when
      // `sent` reaches `end`.
      if (stream != nullptr && taken >= 0) {
        stream->sent += static_cast<std::uint64_t>(taken);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->end) {
          stream->fin_sent = true;
        }
        // A stream with more to send keeps its place at the front and is continued by the next
        // call.
        if (!stream->has_to_send()) {
          stream->queued = false;
          sendable_.pop_front();
        }
      }
      if (written == NGTCP2_ERR_WRITE_MORE) {
        packet_open = true;
        continue;
      }
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
          written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Waits for the bridge's MAX_STREAM_DATA, or is gone; the packet begun stays open.
        if (stream != nullptr && !sendable_.empty() && sendable_.front() == stream_id) {
          stream->queued = false;
          sendable_.pop_front();
        }
        // Going round again lets another stream fill the packet, or the call without a stream
        // complete it.
        packet_open = (flags & NGTCP2_WRITE_STREAM_FLAG_MORE) != 0;
        continue;
      }
      if (written < 0) {
        fail(Error(ngtcp2_strerror(static_cast<int>(written))).context("QUIC write"));
        return;
      }
    }
    // Nothing to send, or congestion or pacing holds it back; the queues keep their content for
    // the next call.
    if (written == 0) break;
    send_packet({packet.data(), static_cast<std::size_t>(written)});
    ++packets;
  }
  // ngtcp2 needs the time of this burst for its pacing, and the expiry that arm_timer reads
  // depends on it, so this comes first.
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  arm_timer();
}

void WtClient::arm_timer() {
  if (connection_close_ || vanished_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  const ngtcp2_tstamp now = wt_client_now();
  // The unsigned difference is taken only when `expiry` lies ahead; one already past gives 0 and
  // the handler runs at once. Setting a new expiry cancels the former wait, whose handler then
  // sees an error and returns.
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
    if (!*alive || ec) return;
    on_timer();
  });
}

void WtClient::on_timer() {
  if (connection_close_) return;
  // Handles what is due, such as loss detection or the idle timeout. Packets that follow from it
  // are written by write_packets below, which also arms the next timer.
  const int rv = ngtcp2_conn_handle_expiry(conn_, wt_client_now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    ended(WtConnectionClose{.by = WtConnectionClose::By::idle_timeout,
                            .application = false,
                            .code = 0,
                            .reason = "idle timeout"});
    return;
  }
  if (rv != 0) {
    fail(Error(ngtcp2_strerror(rv)).context("QUIC timer"));
    return;
  }
  write_packets();
}

// The first failure is kept, since later ones tend to follow from it. The connection is not closed
// here; take_packet does that for failures met while reading.
void WtClient::fail(Error error) {
  if (!failure_) failure_ = std::move(error);
  signal_.notify();
}

// The first end is kept. The other methods check `connection_close_` before they read, write or
// rearm the timer, so setting it brings all of that to a stop.
void WtClient::ended(WtConnectionClose close) {
  if (connection_close_) return;
  connection_close_ = std::move(close);
  timer_.cancel();
  signal_.notify();
}

// ---------------------------------------------------------------------------------------------
// What the bridge sends

Result<void> WtClient::on_handshake_completed() {
  handshake_done_ = true;
  // HTTP/3's control stream: its type, then SETTINGS with datagrams and WebTransport on (and
  // QPACK's table left at its default, none), as Chromium sends them.
  std::int64_t id = -1;
  if (const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
    return std::unexpected(Error(ngtcp2_strerror(rv)).context("open the control stream"));
  }
  const std::array settings = {
      protocol::H3Setting{protocol::H3_SETTING_H3_DATAGRAM, 1},
      protocol::H3Setting{protocol::H3_SETTING_ENABLE_WEBTRANSPORT, 1},
  };
  protocol::Bytes bytes;
  protocol::append_varint(bytes, protocol::H3_STREAM_CONTROL);
  const auto frame = protocol::encode_h3_settings_frame(settings);
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  // Left open, because HTTP/3 treats the end of a control stream as a connection error.
  write(id, bytes, false);
  signal_.notify();
  return {};
}

Result<void> WtClient::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                      bool fin) {
  auto& stream = in_[stream_id];
  if (stream.kind == InStream::Kind::ignored) return {};
  wt_client_append(stream.buffer, data);
  stream.fin = stream.fin || fin;
  // The bound is on what is buffered. A message stream gives up only its preamble before its end,
  // so a message of more than 64 KiB is a failure, while the CONNECT stream frees each frame it
  // has handled.
  if (stream.buffer.size() > WT_CLIENT_MAX_STREAM_BYTES) {
    return error::fail("stream {} brought over {} bytes", stream_id, WT_CLIENT_MAX_STREAM_BYTES);
  }
  signal_.notify();
  if (connect_id_ && stream_id == *connect_id_) return on_connect_stream(stream, fin);
  if (hello_id_ && stream_id == *hello_id_) {
    if (hello_reply_) return {};
    // Gives nothing while the line is incomplete; the buffer is then read again from its start
    // when more bytes come.
    auto line = protocol::read_hello_line(stream.buffer, stream.fin);
    if (!line) return std::unexpected(std::move(line.error()).context("the hello's reply"));
    if (*line) hello_reply_ = std::string((*line)->text);
    return {};
  }
  if (wt_client_is_server_uni(stream_id)) return on_server_uni_stream(stream, fin);
  return {};
}

Result<void> WtClient::on_connect_stream(InStream& stream, bool fin) {
  // Takes whole frames off the front and leaves a partial one for the next call: a 2-byte header
  // with length 10 needs 12 bytes, so with 7 the loop stops and the 7 stay. Frames of other types,
  // and HEADERS after the first, are skipped.
  for (;;) {
    const auto header = protocol::read_h3_frame_header(stream.buffer);
    if (!header) break;
    const std::size_t whole = header->header_length + static_cast<std::size_t>(header->length);
    if (stream.buffer.size() < whole) break;
    const std::vector<std::uint8_t> payload(
        stream.buffer.begin() + static_cast<std::ptrdiff_t>(header->header_length),
        stream.buffer.begin() + static_cast<std::ptrdiff_t>(whole));
    wt_client_erase_front(stream.buffer, whole);
    if (header->type == protocol::H3_FRAME_HEADERS && !stream.headers_seen) {
      stream.headers_seen = true;
      if (auto taken = on_response_headers(payload); !taken) return taken;
    } else if (header->type == protocol::H3_FRAME_DATA && stream.headers_seen) {
      if (auto taken = on_capsules(payload); !taken) return taken;
    } else if (header->type == protocol::H3_FRAME_DATA) {
      return error::fail("DATA before the response's HEADERS");
    }
  }
  if (fin) {
    if (!stream.buffer.empty()) return error::fail("the CONNECT stream ended inside a frame");
    // An end without a close capsule still closes an accepted session. It is recorded with default
    // values, whereas on_capsules sets `capsule`.
    if (!session_close_ && status_ == 200u) session_close_ = WtSessionClose{};
  }
  return {};
}

Result<void> WtClient::on_response_headers(std::span<const std::uint8_t> block) {
  auto decoded = net::quic::decode_field_section(qpack_, *connect_id_, block);
  if (!decoded) {
    return error::fail(decoded.error() == net::quic::QpackFailure::no_memory
                           ? "QPACK stream context"
                           : "the response's header block does not decode");
  }
  response_fields_ = std::move(*decoded);
  for (const auto& [name, value] : response_fields_) {
    if (name != ":status") continue;
    unsigned status = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') return error::fail("status {:?}", value);
      status = status * 10 + static_cast<unsigned>(c - '0');
    }
    status_ = status;
    return {};
  }
  return error::fail("a response without :status");
}

Result<void> WtClient::on_capsules(std::span<const std::uint8_t> data) {
  // A capsule may be spread over several DATA frames or share one with others, so the payloads are
  // joined before they are parsed, and an incomplete capsule waits here for the next frame. Types
  // other than the session's close are skipped whole.
  wt_client_append(capsules_, data);
  for (;;) {
    const auto header = protocol::read_capsule_header(capsules_);
    if (!header) return {};
    const std::size_t whole = header->header_length + static_cast<std::size_t>(header->length);
    if (capsules_.size() < whole) return {};
    if (header->type == protocol::CAPSULE_CLOSE_WEBTRANSPORT_SESSION) {
      const auto value =
          std::span<const std::uint8_t>(capsules_).subspan(header->header_length, header->length);
      auto close = protocol::parse_close_webtransport_session(value);
      if (!close) return std::unexpected(std::move(close.error()).context("the session's close"));
      if (!session_close_) {
        session_close_ = WtSessionClose{
            .code = close->error_code, .reason = std::string(close->reason), .capsule = true};
        // An empty write with `fin` ends our side of the CONNECT stream; take_queued sends it once
        // the packets are read.
        if (options_.answer_session_close) write(*connect_id_, {}, true);
      }
    }
    wt_client_erase_front(capsules_, whole);
  }
}

Result<void> WtClient::on_server_uni_stream(InStream& stream, bool fin) {
  // The preamble is the stream's type and, for WebTransport, the session id. It may arrive in
  // pieces, so until it is complete the kind stays `unknown` and the bytes stay in the buffer.
  if (stream.kind == InStream::Kind::unknown) {
    auto preamble = protocol::read_uni_stream_preamble(stream.buffer);
    if (!preamble) return std::unexpected(std::move(preamble.error()).context("stream preamble"));
    if (!*preamble) return {};
    wt_client_erase_front(stream.buffer, (*preamble)->length);
    switch ((*preamble)->type) {
      case protocol::H3_STREAM_CONTROL:
        stream.kind = InStream::Kind::control;
        break;
      case protocol::H3_STREAM_WEBTRANSPORT:
        if ((*preamble)->session_id != static_cast<std::uint64_t>(WT_CLIENT_SESSION_ID)) {
          return error::fail("a stream for session {}", (*preamble)->session_id.value_or(0));
        }
        stream.kind = InStream::Kind::message;
        break;
      // HTTP/3 requires unknown stream types to be tolerated, so the stream goes on but its bytes
      // are dropped from now on.
      default:
        stream.kind = InStream::Kind::ignored;
        stream.buffer.clear();
        return {};
    }
  }
  if (stream.kind == InStream::Kind::control) {
    if (fin) return error::fail("the bridge ended its control stream");
    // Only the first frame, SETTINGS, is kept; later bytes are dropped so that the buffer does not
    // grow to its bound.
    if (server_settings_) {
      stream.buffer.clear();
      return {};
    }
    const auto header = protocol::read_h3_frame_header(stream.buffer);
    if (!header) return {};
    if (header->type != protocol::H3_FRAME_SETTINGS) {
      return error::fail("the control stream starts with frame type {:#x}", header->type);
    }
    const std::size_t whole = header->header_length + static_cast<std::size_t>(header->length);
    if (stream.buffer.size() < whole) return {};
    auto settings =
        protocol::parse_h3_settings(std::span<const std::uint8_t>(stream.buffer)
                                        .subspan(header->header_length, header->length));
    if (!settings) return std::unexpected(std::move(settings.error()).context("SETTINGS"));
    server_settings_ = std::move(*settings);
    wt_client_erase_front(stream.buffer, whole);
    return {};
  }
  // A message is complete only with the stream's end. Marking the stream `ignored` afterwards
  // keeps a later call from delivering it twice.
  if (stream.kind == InStream::Kind::message && fin) {
    messages_.push_back(WtMessage{.carrier = Carrier::stream, .bytes = std::move(stream.buffer)});
    stream.buffer = {};
    stream.kind = InStream::Kind::ignored;
    // The bridge opens one stream per large message: each that ends makes room for the next.
    // Given back here, at the message's end: ngtcp2 0.12 never reports the close of a stream
    // the peer opened one way.
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
  return {};
}

Result<void> WtClient::on_datagram(std::span<const std::uint8_t> payload) {
  auto datagram = protocol::read_h3_datagram(payload);
  if (!datagram) return std::unexpected(std::move(datagram.error()).context("HTTP datagram"));
  if (datagram->stream_id != static_cast<std::uint64_t>(WT_CLIENT_SESSION_ID)) {
    return error::fail("a datagram for session {}", datagram->stream_id);
  }
  // The payload belongs to ngtcp2 and is valid only during the callback, so the message gets a
  // copy.
  messages_.push_back(WtMessage{
      .carrier = Carrier::datagram,
      .bytes = std::vector<std::uint8_t>(datagram->payload.begin(), datagram->payload.end())});
  signal_.notify();
  return {};
}

// ngtcp2 no longer needs the sent bytes, so the chunks may go. `resets_` keeps its entry, so
// stream_reset() can still be asked about the stream later.
void WtClient::on_stream_close(std::int64_t stream_id) {
  out_.erase(stream_id);
  in_.erase(stream_id);
}

void WtClient::on_stream_reset(std::int64_t stream_id, std::uint64_t code) {
  resets_.try_emplace(stream_id, code);
  signal_.notify();
}

}  // namespace tavrik_wsbridge::checks
