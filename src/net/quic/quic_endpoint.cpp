#include "net/quic/quic_endpoint.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>

#include "log.hpp"
#include "net/address.hpp"
#include "net/quic/quic_start.hpp"

namespace tavrik_wsbridge::net::quic {
namespace {

// The largest UDP payload there is.
constexpr std::size_t RECEIVE_BYTES = 65'536;
// Packets taken per readiness, before other work gets its turn.
constexpr int PACKETS_PER_READ = 64;
// How long a Retry token proves an address.
constexpr ngtcp2_duration RETRY_TOKEN_LIFETIME = 10 * NGTCP2_SECONDS;

std::string id_key(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

ngtcp2_tstamp wall_clock() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

QuicEndpoint::QuicEndpoint(const boost::asio::any_io_executor& executor, EndpointOptions options,
                           std::shared_ptr<const QuicCredentials> credentials, Accept accept)
    : executor_(executor),
      socket_(executor),
      options_(options),
      credentials_(std::move(credentials)),
      accept_(std::move(accept)),
      resets_(std::max<std::uint32_t>(options.stateless_resets_per_second, 1)) {
  if (gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size()) != 0) std::abort();
}

Result<std::unique_ptr<QuicEndpoint>> QuicEndpoint::open(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& local,
    EndpointOptions options, std::shared_ptr<const QuicCredentials> credentials, Accept accept) {
  std::unique_ptr<QuicEndpoint> endpoint(
      new QuicEndpoint(executor, options, std::move(credentials), std::move(accept)));
  boost::system::error_code ec;
  auto& socket = endpoint->socket_;
  socket.open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) socket.set_option(boost::asio::ip::v6_only(true), ec);
  if (!ec) socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec && options.socket_buffer_bytes > 0) {
    // Best effort: a smaller buffer than asked for is what the host allows.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::receive_buffer_size(options.socket_buffer_bytes),
                      ignored);
    socket.set_option(boost::asio::socket_base::send_buffer_size(options.socket_buffer_bytes),
                      ignored);
  }
  if (!ec) socket.bind(local, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    return std::unexpected(error_of(ec).context(fmt::format("bind UDP {}", endpoint_text(local))));
  }
  endpoint->local_ = socket.local_endpoint(ec);
  return endpoint;
}

QuicEndpoint::~QuicEndpoint() {
  stop();
}

void QuicEndpoint::start() {
  if (reading_) return;
  reading_ = true;
  read_next();
}

void QuicEndpoint::stop() {
  reading_ = false;
  *alive_ = false;
  boost::system::error_code ignored;
  socket_.close(ignored);
  auto connections = std::move(by_id_);
  by_id_.clear();
  ids_of_.clear();
  for (auto& [id, connection] : connections) connection->forget();
  connections_ = 0;
}

boost::asio::ip::udp::endpoint QuicEndpoint::local_endpoint() const {
  return local_;
}

void QuicEndpoint::set_credentials(std::shared_ptr<const QuicCredentials> credentials) {
  credentials_ = std::move(credentials);
}

void QuicEndpoint::associate(const ngtcp2_cid& cid, std::shared_ptr<QuicConnection> connection) {
  auto key = id_key(cid.data, cid.datalen);
  auto& ids = ids_of_[connection.get()];
  if (std::find(ids.begin(), ids.end(), key) == ids.end()) ids.push_back(key);
  if (auto found = by_id_.find(key); found != by_id_.end() && found->second != connection) {
    // Taken from another connection (ids are random: practically never).
    auto& others = ids_of_[found->second.get()];
    std::erase(others, key);
  }
  by_id_.insert_or_assign(std::move(key), std::move(connection));
}

void QuicEndpoint::dissociate(const ngtcp2_cid& cid) {
  const auto key = id_key(cid.data, cid.datalen);
  const auto found = by_id_.find(key);
  if (found == by_id_.end()) return;
  if (auto ids = ids_of_.find(found->second.get()); ids != ids_of_.end()) {
    std::erase(ids->second, key);
  }
  by_id_.erase(found);
}

void QuicEndpoint::remove(QuicConnection& connection) {
  if (!connection.ended()) connection.forget();
  const auto ids = ids_of_.find(&connection);
  if (ids == ids_of_.end()) return;
  for (const auto& key : ids->second) {
    if (auto found = by_id_.find(key);
        found != by_id_.end() && found->second.get() == &connection) {
      by_id_.erase(found);
    }
  }
  ids_of_.erase(ids);
  if (connections_ > 0) --connections_;
}

bool QuicEndpoint::send(const boost::asio::ip::udp::endpoint& to,
                        std::span<const std::uint8_t> packet) {
  if (!socket_.is_open()) return false;
  const auto sent = ::sendto(socket_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT,
                             to.data(), static_cast<socklen_t>(to.size()));
  return sent == static_cast<ssize_t>(packet.size());
}

void QuicEndpoint::read_next() {
  if (!reading_) return;
  socket_.async_wait(
      boost::asio::socket_base::wait_read, [this, alive = alive_](boost::system::error_code ec) {
        if (!*alive || ec) return;
        auto& buffer = receive_buffer_;
        if (buffer.empty()) buffer.resize(RECEIVE_BYTES);
        for (int i = 0; i < PACKETS_PER_READ && reading_; ++i) {
          boost::asio::ip::udp::endpoint from;
          socklen_t from_size = static_cast<socklen_t>(from.capacity());
          const auto received = ::recvfrom(socket_.native_handle(), buffer.data(), buffer.size(),
                                           MSG_DONTWAIT, from.data(), &from_size);
          if (received < 0) break;
          from.resize(from_size);
          take(from, {buffer.data(), static_cast<std::size_t>(received)});
        }
        auto touched = std::move(touched_);
        touched_.clear();
        for (auto& connection : touched) connection->packets_taken();
        read_next();
      });
}

void QuicEndpoint::take(const boost::asio::ip::udp::endpoint& from,
                        std::span<std::uint8_t> packet) {
  if (packet.empty()) return;
  ngtcp2_version_cid ids;
  const int rv =
      ngtcp2_pkt_decode_version_cid(&ids, packet.data(), packet.size(), SERVER_CID_BYTES);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(ids, from);
    return;
  }
  if (rv != 0) return;
  if (auto found = by_id_.find(id_key(ids.dcid, ids.dcidlen)); found != by_id_.end()) {
    auto connection = found->second;
    if (std::find(touched_.begin(), touched_.end(), connection) == touched_.end()) {
      touched_.push_back(connection);
    }
    connection->take_packet(local_, from, packet);
    return;
  }
  if ((packet[0] & 0x80) == 0) {
    // A short header for no connection here: the connection is gone (the process restarted,
    // or it ended), so the peer is told at once rather than left to its idle timeout.
    send_stateless_reset({ids.dcid, ids.dcidlen}, from, packet.size());
    return;
  }
  accept_initial(from, packet);
}

void QuicEndpoint::accept_initial(const boost::asio::ip::udp::endpoint& from,
                                  std::span<std::uint8_t> packet) {
  ngtcp2_pkt_hd header;
  const int rv = ngtcp2_accept(&header, packet.data(), packet.size());
  if (rv == NGTCP2_ERR_RETRY) {
    send_retry(header, from, packet.size());
    return;
  }
  if (rv != 0) return;  // not a client's first Initial: nothing to answer

  QuicConnection::Start start;
  start.header = header;
  start.local = local_;
  start.remote = from;
  const bool has_retry_token =
      header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  if (has_retry_token) {
    ngtcp2_cid original;
    if (ngtcp2_crypto_verify_retry_token(&original, header.token.base, header.token.len,
                                         secret_.data(), secret_.size(), header.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                         static_cast<ngtcp2_socklen>(from.size()), &header.dcid,
                                         RETRY_TOKEN_LIFETIME, wall_clock()) != 0) {
      ++counts_.invalid_tokens;
      refuse(header, from, NGTCP2_INVALID_TOKEN);
      return;
    }
    start.original_dcid = original;
    start.token = {header.token.base, header.token.len};
  } else if (half_open_ >= options_.half_open_before_retry) {
    // Too many handshakes under way: the client proves it receives at its address before the
    // bridge spends a TLS handshake on it.
    send_retry(header, from, packet.size());
    return;
  }
  if (connections_ >= options_.max_connections) {
    refuse(header, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }

  auto accepted = QuicConnection::accept(*this, start);
  if (!accepted) {
    log::bridge().warn("QUIC connection from {} not accepted: {:#}", endpoint_text(from),
                       accepted.error());
    return;
  }
  auto connection = std::move(*accepted);
  ++half_open_;
  ++connections_;
  ++counts_.connections_accepted;
  // The client's first choice of id routes to the connection too, until the handshake ends.
  associate(header.dcid, connection);
  if (accept_) connection->set_application(accept_(*connection));
  touched_.push_back(connection);
  connection->take_packet(local_, from, packet);
}

void QuicEndpoint::send_retry(const ngtcp2_pkt_hd& header, const boost::asio::ip::udp::endpoint& to,
                              std::size_t received) {
  ngtcp2_cid retry_id;
  retry_id.datalen = SERVER_CID_BYTES;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, retry_id.data, retry_id.datalen) != 0) return;
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto token_size = ngtcp2_crypto_generate_retry_token(
      token.data(), secret_.data(), secret_.size(), header.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size()),
      &retry_id, &header.dcid, wall_clock());
  if (token_size < 0) return;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet;
  // Never more than three times what the client sent: a Retry cannot amplify an attack.
  const std::size_t room = std::min(packet.size(), received * 3);
  const auto written =
      ngtcp2_crypto_write_retry(packet.data(), room, header.version, &header.scid, &retry_id,
                                &header.dcid, token.data(), static_cast<std::size_t>(token_size));
  if (written <= 0) return;
  if (send(to, {packet.data(), static_cast<std::size_t>(written)})) ++counts_.retries_sent;
}

void QuicEndpoint::refuse(const ngtcp2_pkt_hd& header, const boost::asio::ip::udp::endpoint& to,
                          std::uint64_t error_code) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet;
  const auto written =
      ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), header.version,
                                           &header.scid, &header.dcid, error_code, nullptr, 0);
  if (written > 0) send(to, {packet.data(), static_cast<std::size_t>(written)});
}

void QuicEndpoint::send_version_negotiation(const ngtcp2_version_cid& ids,
                                            const boost::asio::ip::udp::endpoint& to) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet;
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const auto written =
      ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, ids.scid,
                                           ids.scidlen, ids.dcid, ids.dcidlen, versions, 1);
  if (written > 0 && send(to, {packet.data(), static_cast<std::size_t>(written)})) {
    ++counts_.version_negotiations_sent;
  }
}

void QuicEndpoint::send_stateless_reset(std::span<const std::uint8_t> dcid,
                                        const boost::asio::ip::udp::endpoint& to,
                                        std::size_t received) {
  // A reset is always smaller than the packet that caused it, so two endpoints cannot keep
  // resetting each other, and at least as large as the smallest a peer recognises.
  constexpr std::size_t SMALLEST =
      1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (dcid.size() != SERVER_CID_BYTES || received <= SMALLEST + 1) return;
  if (!resets_.take(net::Clock::now())) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret_.data(), secret_.size(),
                                                   &cid) != 0) {
    return;
  }
  const std::size_t random_bytes =
      std::min<std::size_t>(received - 1 - 1 - NGTCP2_STATELESS_RESET_TOKENLEN, 40);
  std::array<std::uint8_t, 40> random;
  if (gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random_bytes) != 0) return;
  std::array<std::uint8_t, 64> packet;
  const auto written = ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token.data(),
                                                        random.data(), random_bytes);
  if (written > 0 && send(to, {packet.data(), static_cast<std::size_t>(written)})) {
    ++counts_.stateless_resets_sent;
  }
}

}  // namespace tavrik_wsbridge::net::quic
