/*
 * Runs the server's end of one QUIC connection by joining ngtcp2's protocol state, a GnuTLS
 * session and an application object. Received packets enter through take_packet(), where ngtcp2
 * calls back into Callbacks, which passes stream data and datagrams to the application. Outgoing
 * data waits in out_, sendable_ and datagrams_ until write_packets() packs it and re-arms the
 * timer behind retransmissions and timeouts. A requested close moves from close_pending_ to
 * closing_ to ended_, while library errors go through fail(); both finish in end(), which tells
 * the application.
 */
#include "net/quic/quic_connection.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "log.hpp"
#include "net/address.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/quic/quic_start.hpp"

namespace tavrik_wsbridge::net::quic {
namespace {

// The address a packet written for `path` goes to: the peer's on the path ngtcp2 chose, which
// after a NAT's rebinding is the new one (its validation, then the traffic itself).
boost::asio::ip::udp::endpoint remote_of(const ngtcp2_path& path,
                                         const boost::asio::ip::udp::endpoint& otherwise) {
  // The callers zero the path storage first, so a length of 0 means that ngtcp2 filled in no path.
  if (path.remote.addrlen == 0) return otherwise;
  boost::asio::ip::udp::endpoint remote;
  if (path.remote.addrlen > remote.capacity()) return otherwise;
  std::memcpy(remote.data(), path.remote.addr, path.remote.addrlen);
  remote.resize(path.remote.addrlen);
  return remote;
}

// Packets written in one go before the loop gives other work its turn (the rest go when the
// timer fires or the next packets come).
constexpr int MAX_PACKETS_PER_WRITE = 64;

// The server's connection ids: long enough to be unguessable, the length the endpoint reads
// short headers by.
constexpr std::size_t SCID_BYTES = SERVER_CID_BYTES;
// A packet as large as ngtcp2 ever writes one.
constexpr std::size_t MAX_PACKET_BYTES = 1452;
// The most pieces one stream write hands to ngtcp2.
constexpr std::size_t MAX_VECS = 16;
// How long a close waits for the peer to acknowledge the last stream bytes.
constexpr std::chrono::seconds CLOSE_BOUND{1};

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void fill_random(std::uint8_t* dest, std::size_t size) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, size) != 0) {
    // gnutls_rnd fails only when the system's generator does; nothing here is safe then.
    std::abort();
  }
}

}  // namespace

// The TLS session gets a pointer to `ref` and the crypto helpers find the connection through it,
// so it is allocated on its own and stays at one address for the connection's life.
struct QuicConnection::ConnRef {
  ngtcp2_crypto_conn_ref ref{};
};

// One stream's bytes from the first not yet acknowledged on: each write a chunk of its own,
// kept where it is until the peer acknowledges it (ngtcp2 resends from these bytes).
struct QuicConnection::OutStream {
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset = 0;
  };
  // Contiguous and in order: each chunk starts at the offset where the one before it ended.
  // Appending at the back and dropping from the front leaves the other chunks' bytes in place, as
  // ngtcp2's pointers into them require.
  std::deque<Chunk> chunks;
  std::uint64_t end = 0;    // the offset after the last byte written
  std::uint64_t sent = 0;   // bytes handed to ngtcp2
  std::uint64_t acked = 0;  // bytes the peer acknowledged
  bool fin = false;         // the application ended its side
  bool fin_sent = false;
  // Changed together with `sendable_`, so that a stream already waiting there is not queued a
  // second time.
  bool queued = false;  // in `sendable_`

  // A FIN counts as something to send even with no bytes left, so a stream ended by an empty write
  // still gets its turn.
  [[nodiscard]] bool has_to_send() const { return sent < end || (fin && !fin_sent); }
};

// Static functions, as ngtcp2 takes plain C function pointers; `user_data` is the connection given
// to ngtcp2_conn_server_new(). When the application refuses something, the callback stores its
// error in closing_ and returns NGTCP2_ERR_CALLBACK_FAILURE, which comes back to take_packet() as
// the result of the read and leads to a close with that error. in_callback_ is set during the
// read, so flush() and close() called by the application there do not re-enter ngtcp2 to write.
struct Callbacks {
  static QuicConnection& of(void* user_data) { return *static_cast<QuicConnection*>(user_data); }

  static int handshake_completed(ngtcp2_conn* /*conn*/, void* user_data) {
    auto& self = of(user_data);
    self.handshake_done_ = true;
    // Cleared before the call and tested again in end(), so a completed handshake is not reported
    // to the endpoint a second time when the connection ends.
    if (self.counted_half_open_) {
      self.counted_half_open_ = false;
      self.endpoint_->handshake_done();
    }
    if (!self.application_) return 0;
    if (auto done = self.application_->handshake_completed(); !done) {
      self.closing_ = done.error();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t /*offset*/, const std::uint8_t* data, std::size_t size,
                              void* user_data, void* /*stream_user_data*/) {
    auto& self = of(user_data);
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    if (self.application_) {
      if (auto taken = self.application_->stream_data(stream_id, {data, size}, fin); !taken) {
        self.closing_ = taken.error();
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    // Credit is returned once the application has taken the bytes, both for the stream and for the
    // connection: without the second call the connection's window would run dry even while each
    // stream's own was refilled.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, size);
    ngtcp2_conn_extend_max_offset(conn, size);
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                      std::uint64_t offset, std::uint64_t size, void* user_data,
                                      void* /*stream_user_data*/) {
    of(user_data).on_acked(stream_id, offset, size);
    return 0;
  }

  static int stream_close(ngtcp2_conn* /*conn*/, std::uint32_t /*flags*/, std::int64_t stream_id,
                          std::uint64_t /*code*/, void* user_data, void* /*stream_user_data*/) {
    auto& self = of(user_data);
    if (auto found = self.out_.find(stream_id); found != self.out_.end()) {
      // Bytes still held were counted when written and are given back here; otherwise a stream
      // closed early would shrink the write limit for good and keep settled() false. Its id may
      // remain in `sendable_`, where write_packets() discards it.
      std::uint64_t held = 0;
      for (const auto& chunk : found->second.chunks) held += chunk.bytes.size();
      self.unacked_bytes_ -= std::min<std::uint64_t>(held, self.unacked_bytes_);
      self.out_.erase(found);
    }
    if (self.application_) self.application_->stream_closed(stream_id);
    return 0;
  }

  static int stream_reset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                          std::uint64_t /*final_size*/, std::uint64_t code, void* user_data,
                          void* /*stream_user_data*/) {
    auto& self = of(user_data);
    if (!self.application_) return 0;
    if (auto taken = self.application_->stream_reset(stream_id, code); !taken) {
      self.closing_ = taken.error();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t code,
                                 void* user_data, void* stream_user_data) {
    // The application sees a request to stop sending as a reset of the stream with the same code;
    // stream_reset() does not read the final size passed as 0.
    return stream_reset(conn, stream_id, 0, code, user_data, stream_user_data);
  }

  static int recv_datagram(ngtcp2_conn* /*conn*/, std::uint32_t /*flags*/, const std::uint8_t* data,
                           std::size_t size, void* user_data) {
    auto& self = of(user_data);
    if (!self.application_) return 0;
    if (auto taken = self.application_->datagram({data, size}); !taken) {
      self.closing_ = taken.error();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx* /*ctx*/) {
    fill_random(dest, size);
  }

  static int get_new_connection_id(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t size, void* user_data) {
    auto& self = of(user_data);
    fill_random(cid->data, size);
    cid->datalen = size;
    // The reset token is derived from the endpoint's secret and the id, so it can be computed
    // again from the id when this connection's state is gone. The id is associated only after that
    // succeeds.
    const auto secret = self.endpoint_->secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) !=
        0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self.endpoint_->associate(*cid, self.shared_from_this());
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn* /*conn*/, const ngtcp2_cid* cid, void* user_data) {
    of(user_data).endpoint_->dissociate(*cid);
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                    std::uint64_t /*max_data*/, void* user_data,
                                    void* /*stream_user_data*/) {
    auto& self = of(user_data);
    // write_packets() takes a blocked stream out of `sendable_`, and the peer's new credit puts it
    // back here. A stream with nothing to send, or one still queued, is left alone.
    if (auto found = self.out_.find(stream_id);
        found != self.out_.end() && found->second.has_to_send() && !found->second.queued) {
      found->second.queued = true;
      self.sendable_.push_back(stream_id);
    }
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConnection*>(ref->user_data)->conn_;
  }
};

QuicConnection::QuicConnection(QuicEndpoint& endpoint)
    : endpoint_(&endpoint),
      conn_ref_(std::make_unique<ConnRef>()),
      timer_(endpoint.executor()),
      close_bound_(endpoint.executor()) {}

// Sets up the parameters, then the ngtcp2 state, then the TLS session, and registers the new id
// last. Each error return comes before associate(), so a half-built connection is freed with
// `self` and leaves no id behind in the endpoint. The client's packet is not processed here; it
// has to be passed to take_packet().
Result<std::shared_ptr<QuicConnection>> QuicConnection::accept(QuicEndpoint& endpoint,
                                                               const Start& start) {
  std::shared_ptr<QuicConnection> self(new QuicConnection(endpoint));
  self->peer_ = start.remote;
  self->local_ = start.local;
  self->conn_ref_->ref.get_conn = &Callbacks::get_conn;
  self->conn_ref_->ref.user_data = self.get();

  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = &Callbacks::handshake_completed;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = &Callbacks::recv_stream_data;
  callbacks.acked_stream_data_offset = &Callbacks::acked_stream_data_offset;
  callbacks.stream_close = &Callbacks::stream_close;
  callbacks.rand = &Callbacks::rand;
  callbacks.get_new_connection_id = &Callbacks::get_new_connection_id;
  callbacks.remove_connection_id = &Callbacks::remove_connection_id;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.stream_reset = &Callbacks::stream_reset;
  callbacks.extend_max_stream_data = &Callbacks::extend_max_stream_data;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.recv_datagram = &Callbacks::recv_datagram;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.stream_stop_sending = &Callbacks::stream_stop_sending;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  const QuicOptions& options = endpoint.options().connection;
  const auto now = timestamp();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.token = ngtcp2_vec{const_cast<std::uint8_t*>(start.token.data()), start.token.size()};
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(options.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  settings.max_tx_udp_payload_size = MAX_PACKET_BYTES;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = options.stream_window;
  params.initial_max_stream_data_bidi_remote = options.stream_window;
  params.initial_max_stream_data_uni = options.stream_window;
  params.initial_max_data = options.connection_window;
  params.initial_max_streams_bidi = options.max_bidi_streams;
  params.initial_max_streams_uni = options.max_uni_streams;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = options.max_datagram_frame_size;
  params.active_connection_id_limit = 4;
  // A client does not move on purpose (no active migration): the bridge counts and logs a
  // connection by the address it came from. A NAT's rebinding still works: ngtcp2 validates the
  // new path and the packets follow it, while the connection keeps its first address.
  params.disable_active_migration = 1;

  ngtcp2_cid scid;
  scid.datalen = SCID_BYTES;
  fill_random(scid.data, scid.datalen);
  params.stateless_reset_token_present = 1;
  const auto secret = endpoint.secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                   secret.size(), &scid) != 0) {
    return std::unexpected(Error("QUIC stateless reset token"));
  }
  // After a Retry the client addresses the server by the id the Retry chose, now in the header,
  // while its very first id is in start.original_dcid. The client compares both parameters with
  // what it saw, so swapping them would make it abandon the handshake. Without a Retry the
  // header's id is the original one.
  if (start.original_dcid) {
    params.original_dcid = *start.original_dcid;
    params.retry_scid = start.header.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = start.header.dcid;
  }

  auto local = start.local;
  auto remote = start.remote;
  ngtcp2_path path{
      .local = {.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data()),
                .addrlen = static_cast<ngtcp2_socklen>(local.size())},
      .remote = {.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data()),
                 .addrlen = static_cast<ngtcp2_socklen>(remote.size())},
      .user_data = nullptr,
  };
  if (const int rv = ngtcp2_conn_server_new(&self->conn_, &start.header.scid, &scid, &path,
                                            start.header.version, &callbacks, &settings, &params,
                                            nullptr, self.get());
      rv != 0) {
    return std::unexpected(Error(ngtcp2_strerror(rv)).context("QUIC connection"));
  }
  // A player may send nothing for a while: pings at half the idle timeout keep the connection
  // (and the NAT's mapping) alive; the application's own idle limit decides when it ends.
  ngtcp2_conn_set_keep_alive_timeout(self->conn_, params.max_idle_timeout / 2);
  // The credentials stay with the connection because a GnuTLS session refers to them instead of
  // copying them; the destructor's body frees the session before this member goes.
  self->credentials_ = endpoint.credentials();
  auto session = make_server_session(*self->credentials_, &self->conn_ref_->ref);
  if (!session) return std::unexpected(std::move(session.error()));
  self->tls_ = *session;
  ngtcp2_conn_set_tls_native_handle(self->conn_, self->tls_);

  endpoint.associate(scid, self);
  return self;
}

QuicConnection::~QuicConnection() {
  // Either may still be null when accept() failed early. conn_ref_ and out_, which the two
  // libraries point into, are destroyed only after this body.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

const boost::asio::any_io_executor& QuicConnection::executor() const noexcept {
  return endpoint_->executor();
}

Result<std::int64_t> QuicConnection::open_uni_stream() {
  std::int64_t id = -1;
  if (ended_) return std::unexpected(Error("QUIC connection ended"));
  if (const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
    return std::unexpected(Error(ngtcp2_strerror(rv)).context("QUIC open stream"));
  }
  out_.try_emplace(id);
  return id;
}

// Takes all of `data` or none, and only queues it: the bytes leave at the next write_packets().
// False means that nothing was kept, because the connection is ending, the stream already had its
// FIN, or the unacknowledged total over all streams would pass the limit. With a limit of 100 and
// 90 held, 10 more bytes are taken and 11 refused.
bool QuicConnection::write(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) {
  if (ended_ || closing_) return false;
  if (unacked_bytes_ + data.size() > endpoint_->options().connection.max_unacked_bytes) {
    return false;
  }
  auto& stream = out_[stream_id];
  if (stream.fin) return false;
  if (!data.empty()) {
    stream.chunks.push_back({std::vector<std::uint8_t>(data.begin(), data.end()), stream.end});
    stream.end += data.size();
    unacked_bytes_ += data.size();
  }
  stream.fin = fin;
  if (!stream.queued && stream.has_to_send()) {
    stream.queued = true;
    sendable_.push_back(stream_id);
  }
  return true;
}

void QuicConnection::shutdown_stream(std::int64_t stream_id, std::uint64_t code) {
  if (ended_) return;
  ngtcp2_conn_shutdown_stream(conn_, stream_id, code);
}

void QuicConnection::stop_reading(std::int64_t stream_id, std::uint64_t code) {
  if (ended_) return;
  ngtcp2_conn_shutdown_stream_read(conn_, stream_id, code);
}

// stream_close() does not raise the limit, so without this call the peer runs out once it has
// opened max_uni_streams streams.
void QuicConnection::allow_uni_stream() {
  if (ended_) return;
  ngtcp2_conn_extend_max_streams_uni(conn_, 1);
}

// The smaller of what fits in one packet and what the peer accepts in a frame. With an 8-byte peer
// id the overhead is 32, so a 1200-byte packet leaves 1168; a peer limit of 1000 lowers that to
// 997, after the frame's own 3 bytes. Zero before the handshake is done, after the end, and for a
// peer that allows no datagrams.
std::size_t QuicConnection::max_datagram_payload() const {
  if (ended_ || !handshake_done_) return 0;
  const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (remote == nullptr || remote->max_datagram_frame_size == 0) return 0;
  // A short header (1 byte, the peer's connection id, a packet number of up to 4 bytes), the
  // AEAD tag, and the DATAGRAM frame's type and length.
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
  const std::size_t overhead = 1 + dcid->datalen + 4 + 16 + 1 + 2;
  const std::size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  if (packet <= overhead) return 0;
  const std::size_t frame_limit = remote->max_datagram_frame_size > 3
                                      ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                            remote->max_datagram_frame_size - 3, 65'535))
                                      : 0;
  return std::min(packet - overhead, frame_limit);
}

bool QuicConnection::send_datagram(std::span<const std::uint8_t> head,
                                   std::span<const std::uint8_t> body) {
  if (ended_ || closing_) return false;
  // A full queue refuses the new datagram and keeps the older ones. Before the handshake is done
  // the size limit below is 0, so anything with a byte in it is refused.
  if (datagrams_.size() >= endpoint_->options().connection.max_pending_datagrams) return false;
  if (head.size() + body.size() > max_datagram_payload()) return false;
  auto& datagram = datagrams_.emplace_back();
  datagram.reserve(head.size() + body.size());
  datagram.insert(datagram.end(), head.begin(), head.end());
  datagram.insert(datagram.end(), body.begin(), body.end());
  return true;
}

void QuicConnection::flush() {
  // ngtcp2 must not be asked to write from inside one of its callbacks; what is queued then waits
  // for packets_taken().
  if (ended_ || in_callback_) return;
  write_packets();
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  if (ended_ || closing_ || close_pending_) return;
  // What the application wrote last (an error status, a close capsule) would be lost with the
  // connection: the close waits until the peer has acknowledged every stream byte, or the
  // bound. Datagrams are not waited for.
  close_pending_ = AppError{code, std::string(reason)};
  close_bound_.expires_after(CLOSE_BOUND);
  close_bound_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->finish_close();
  });
  // Inside a callback the write is left to packets_taken(), and the close to whichever of
  // take_packet(), packets_taken() and the bound gets there first.
  if (in_callback_) return;
  write_packets();
  if (settled()) finish_close();
}

bool QuicConnection::settled() const noexcept {
  // `sendable_` is tested too because a stream with only its FIN left holds no unacknowledged
  // bytes. A FIN already sent is not waited for.
  return unacked_bytes_ == 0 && sendable_.empty();
}

// The bound and an acknowledgement can both lead here, so a second call finds close_pending_ empty
// and does nothing. Setting closing_ makes write() and send_datagram() refuse from then on and
// gives enter_closing() its code and reason.
void QuicConnection::finish_close() {
  if (ended_ || !close_pending_) return;
  closing_ = std::move(*close_pending_);
  close_pending_.reset();
  close_bound_.cancel();
  write_packets();
  enter_closing();
}

void QuicConnection::on_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t bytes) {
  auto found = out_.find(stream_id);
  if (found == out_.end()) return;
  auto& stream = found->second;
  stream.acked = std::max(stream.acked, offset + bytes);
  // Frees whole chunks only. With chunks at 0-99 and 100-149, an acknowledgement up to 120 frees
  // the first, while the second keeps all its 50 bytes in memory and in the count until `acked`
  // reaches 150.
  while (!stream.chunks.empty()) {
    const auto& front = stream.chunks.front();
    if (front.offset + front.bytes.size() > stream.acked) break;
    unacked_bytes_ -= std::min(front.bytes.size(), unacked_bytes_);
    stream.chunks.pop_front();
  }
}

void QuicConnection::take_packet(const boost::asio::ip::udp::endpoint& local,
                                 const boost::asio::ip::udp::endpoint& remote,
                                 std::span<std::uint8_t> packet) {
  if (ended_) {
    // The closing period: each packet is answered with the close again.
    if (!close_packet_.empty() && !ngtcp2_conn_is_in_draining_period(conn_)) {
      endpoint_->send(remote, close_packet_);
    }
    return;
  }
  auto local_copy = local;
  auto remote_copy = remote;
  ngtcp2_path path{
      .local = {.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_copy.data()),
                .addrlen = static_cast<ngtcp2_socklen>(local_copy.size())},
      .remote = {.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_copy.data()),
                 .addrlen = static_cast<ngtcp2_socklen>(remote_copy.size())},
      .user_data = nullptr,
  };
  ngtcp2_pkt_info info{};
  in_callback_ = true;
  const int rv =
      ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), timestamp());
  in_callback_ = false;
  if (rv == 0) {
    if (closing_) {
      write_packets();
      enter_closing();
    } else if (close_pending_ && settled()) {
      finish_close();
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    // The peer closed the connection.
    ngtcp2_connection_close_error peer_error;
    ngtcp2_conn_get_connection_close_error(conn_, &peer_error);
    ConnectionEnd ended;
    if (peer_error.error_code != 0 || peer_error.reasonlen != 0) {
      ended.error = Error(fmt::format(
          "closed by peer ({:#x}){}{}", peer_error.error_code, peer_error.reasonlen ? ": " : "",
          std::string_view(reinterpret_cast<const char*>(peer_error.reason),
                           peer_error.reasonlen)));
    }
    // end() cancels timer_, so the draining period has to be armed after it.
    end(std::move(ended));
    // Held for three probe timeouts, so that stray packets find it rather than a reset.
    timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->endpoint_->remove(*self);
    });
    return;
  }
  // The application refused something in a callback: what it had queued gets a chance to go out
  // first, then the close with its code. A callback failure that left closing_ empty goes on to
  // fail() instead.
  if (rv == NGTCP2_ERR_CALLBACK_FAILURE && closing_) {
    write_packets();
    enter_closing();
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    end(ConnectionEnd{.local = true, .timed_out = false, .error = Error(ngtcp2_strerror(rv))});
    endpoint_->remove(*this);
    return;
  }
  fail(rv);
}

void QuicConnection::packets_taken() {
  if (ended_) return;
  // The application goes first, so that what it writes in reply leaves in the write below. It may
  // also close the connection, hence the tests that follow.
  if (application_) application_->packets_taken();
  if (!ended_ && !closing_) write_packets();
  if (close_pending_ && settled()) finish_close();
}

void QuicConnection::forget() {
  // Cancelling the timer also releases a connection in its closing period, whose pending handler
  // holds a reference to it. Nothing is sent to the peer.
  timer_.cancel();
  if (!ended_) end(ConnectionEnd{.local = true, .timed_out = false, .error = std::nullopt});
}

// Datagrams go before stream bytes, and several frames can share a packet: under a MORE flag
// ngtcp2 answers WRITE_MORE while the packet has room, and returns its length once a call fills it
// or comes without the flag. `packets` counts finished packets only, not calls.
void QuicConnection::write_packets() {
  if (ended_ || conn_ == nullptr) return;
  std::array<std::uint8_t, MAX_PACKET_BYTES> packet;
  const std::size_t max_packet =
      std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), packet.size());
  const auto now = timestamp();
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  // A datagram that left no trace in two packets in a row cannot go now: it is dropped rather
  // than tried forever.
  int refusals = 0;
  // A call that answered WRITE_MORE left a packet open for more frames: the next call must
  // complete it, whatever the count says, or ngtcp2 is left in the middle of a packet (and
  // aborts on its next timer). Each such call takes a datagram or stream bytes, so the packet
  // is completed within a bounded number of calls.
  bool packet_open = false;

  for (int packets = 0; packets < MAX_PACKETS_PER_WRITE || packet_open;) {
    ngtcp2_ssize written = 0;
    const bool was_open = packet_open;
    packet_open = false;
    if (!datagrams_.empty()) {
      const auto& datagram = datagrams_.front();
      ngtcp2_vec vec{.base = const_cast<std::uint8_t*>(datagram.data()), .len = datagram.size()};
      int accepted = 0;
      written =
          ngtcp2_conn_writev_datagram(conn_, &storage.path, &info, packet.data(), max_packet,
                                      &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, now);
      if (accepted != 0) {
        datagrams_.pop_front();
        refusals = 0;
      }
      if (written == NGTCP2_ERR_WRITE_MORE) {
        packet_open = true;
        continue;
      }
      if (written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE) {
        // Refused before it touched the packet: one begun before it is still open.
        datagrams_.pop_front();
        packet_open = was_open;
        continue;
      }
      if (written < 0) {
        fail(static_cast<int>(written));
        return;
      }
      // A packet was finished without this datagram. The first time, space may merely have been
      // used up by other frames; the second time in a row the datagram is dropped. The packet
      // itself is still sent below.
      if (written > 0 && accepted == 0 && ++refusals >= 2) {
        datagrams_.pop_front();
        refusals = 0;
      }
    } else {
      std::array<ngtcp2_vec, MAX_VECS> vecs;
      std::size_t count = 0;
      std::int64_t stream_id = -1;
      // MORE only with stream bytes to pack: without any, the call completes the packet that
      // the datagrams before it began (else it would ask for more forever).
      std::uint32_t flags = 0;
      OutStream* stream = nullptr;
      // Clears away ids whose stream has closed or has nothing left. The stream found keeps its
      // place at the front until it is drained or blocked, so streams are served in turn rather
      // than interleaved.
      while (!sendable_.empty()) {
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
        for (auto& chunk : stream->chunks) {
          const std::uint64_t chunk_end = chunk.offset + chunk.bytes.size();
          // Passes over what ngtcp2 already has. With `sent` at 120 and chunks at 0-99 and
          // 100-149, the first is skipped and the second starts 20 bytes in, offering 30.
          if (chunk_end <= stream->sent) continue;
          const std::size_t skip = static_cast<std::size_t>(
              stream->sent > chunk.offset ? stream->sent - chunk.offset : 0);
          vecs[count++] =
              ngtcp2_vec{.base = chunk.bytes.data() + skip, .len = chunk.bytes.size() - skip};
          if (count == vecs.size()) break;
        }
        std::uint64_t offered = 0;
        for (std::size_t i = 0; i < count; ++i) offered += vecs[i].len;
        // The FIN goes along only when this call offers the stream's last byte. With 20 chunks
        // waiting, 16 are offered and the FIN is left for a later call; with none, `offered` is 0
        // and the FIN goes alone.
        if (stream->fin && stream->sent + offered == stream->end) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      // Stays -1 when no stream frame was written; 0 can be a FIN sent alone, so it counts as
      // progress below.
      ngtcp2_ssize taken = -1;
      written = ngtcp2_conn_writev_stream(conn_, &storage.path, &info, packet.data(), max_packet,
                                          &taken, flags, stream_id, vecs.data(), count, now);
      if (stream != nullptr && taken >= 0) {
        stream->sent += static_cast<std::uint64_t>(taken);
        // ngtcp2 may take fewer bytes than offered and then leaves the FIN out, so it is marked as
        // sent only once `sent` has reached the end.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->end) {
          stream->fin_sent = true;
        }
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
        // Waits for the peer's MAX_STREAM_DATA (`extend_max_stream_data`), or is gone. Under
        // MORE the packet begun stays open: the next call completes it.
        if (stream != nullptr && !sendable_.empty() && sendable_.front() == stream_id) {
          stream->queued = false;
          sendable_.pop_front();
        }
        packet_open = (flags & NGTCP2_WRITE_STREAM_FLAG_MORE) != 0;
        continue;
      }
      if (written < 0) {
        fail(static_cast<int>(written));
        return;
      }
    }
    if (written == 0) break;
    endpoint_->send(remote_of(storage.path, peer_),
                    {packet.data(), static_cast<std::size_t>(written)});
    ++packets;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  arm_timer();
}

void QuicConnection::arm_timer() {
  if (ended_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // UINT64_MAX means that ngtcp2 has no deadline. One already past gives a wait of 0, so the
  // handler runs from the executor rather than by recursion.
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  const ngtcp2_tstamp now = timestamp();
  const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(wait);
  // The new expiry cancelled the previous wait, whose handler gets an error and returns. The weak
  // reference keeps a pending timer from prolonging the connection's life.
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void QuicConnection::on_timer() {
  if (ended_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    // Nothing is sent: the peer's idle timer has run out as well.
    end(ConnectionEnd{.local = true, .timed_out = true, .error = Error("QUIC idle timeout")});
    endpoint_->remove(*this);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end(ConnectionEnd{
        .local = true, .timed_out = true, .error = Error("QUIC handshake took too long")});
    endpoint_->remove(*this);
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  write_packets();
}

void QuicConnection::fail(int liberr) {
  if (ended_) return;
  log::bridge().debug("QUIC connection with {}: {}", endpoint_text(peer_), ngtcp2_strerror(liberr));
  // Stored in error_ rather than closing_, so enter_closing() sends a transport error; an
  // application close already in closing_ takes precedence over it.
  error_ = Error(ngtcp2_strerror(liberr));
  enter_closing();
}

// Sends the close, ends the connection and starts the closing period; once ended_ is set, a
// further call does nothing. The packet is kept in close_packet_, from which take_packet() repeats
// it without asking ngtcp2 for another.
void QuicConnection::enter_closing() {
  if (ended_) return;
  ngtcp2_connection_close_error close_error;
  ngtcp2_connection_close_error_default(&close_error);
  if (closing_) {
    ngtcp2_connection_close_error_set_application_error(
        &close_error, closing_->code,
        reinterpret_cast<const std::uint8_t*>(closing_->reason.data()), closing_->reason.size());
  } else if (error_) {
    // A TLS failure goes out as its alert. Other library errors share one code, and their detail
    // stays in our log and in the error given to the application.
    const auto alert = ngtcp2_conn_get_tls_alert(conn_);
    if (alert != 0) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&close_error, alert, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error(&close_error, NGTCP2_PROTOCOL_VIOLATION,
                                                        nullptr, 0);
    }
  }
  std::array<std::uint8_t, MAX_PACKET_BYTES> packet;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  const auto written = ngtcp2_conn_write_connection_close(
      conn_, &storage.path, &info, packet.data(), packet.size(), &close_error, timestamp());
  if (written > 0) {
    close_packet_.assign(packet.begin(), packet.begin() + written);
    endpoint_->send(remote_of(storage.path, peer_), close_packet_);
  }
  ConnectionEnd ended{.local = true, .timed_out = false, .error = std::nullopt};
  if (closing_) {
    ended.error = Error(fmt::format("closed ({:#x}){}{}", closing_->code,
                                    closing_->reason.empty() ? "" : ": ", closing_->reason));
  } else if (error_) {
    ended.error = error_;
  }
  const auto pto = ngtcp2_conn_get_pto(conn_);
  end(std::move(ended));
  // Armed after end(), which cancels this timer. With a probe timeout of 100 ms the connection
  // stays for 300 ms, time to answer late packets with the close. The handler's strong reference
  // keeps it alive until then.
  timer_.expires_after(std::chrono::nanoseconds(3 * pto));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->endpoint_->remove(*self);
  });
}

void QuicConnection::end(ConnectionEnd how) {
  if (ended_) return;
  // Set before anything else, so that calls the application makes from ended() find the connection
  // over and do nothing.
  ended_ = true;
  close_bound_.cancel();
  if (counted_half_open_) {
    counted_half_open_ = false;
    endpoint_->handshake_done();
  }
  datagrams_.clear();
  sendable_.clear();
  timer_.cancel();
  // Comes last, when the queues and timers are already cleared. The application is moved into a
  // local, so the connection no longer holds it while it hears of the end.
  if (auto application = std::move(application_)) application->ended(how);
}

}  // namespace tavrik_wsbridge::net::quic
