// The QUIC listener's socket and what it owes every packet before a connection has one:
// version negotiation, address validation with Retry tokens once too many handshakes are
// half-open, a connection for a client's first Initial packet, packets routed to their
// connection by connection id, a stateless reset for a short-header packet of a connection that
// is gone. One socket on one event loop: every connection of the listener runs there.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "error.hpp"
#include "net/async.hpp"
#include "net/quic/quic_connection.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/rate_limit.hpp"

struct ngtcp2_cid;

namespace tavrik_wsbridge::net::quic {

// Counts of what the endpoint did with packets no connection had, for checks and metrics.
struct EndpointCounts {
  std::uint64_t retries_sent = 0;
  std::uint64_t invalid_tokens = 0;
  std::uint64_t stateless_resets_sent = 0;
  std::uint64_t version_negotiations_sent = 0;
  std::uint64_t connections_accepted = 0;
};

struct EndpointOptions {
  QuicOptions connection;
  // Half-open handshakes allowed before a client must prove its address with a Retry token
  // first; 0: always.
  std::size_t half_open_before_retry = 32;
  // Connections at once; a client's Initial beyond it is refused (CONNECTION_CLOSE with
  // CONNECTION_REFUSED).
  std::size_t max_connections = 10'000;
  // Stateless resets sent a second, at most.
  std::uint32_t stateless_resets_per_second = 100;
  // The socket's receive and send buffers asked for (the kernel caps them at
  // net.core.rmem_max and wmem_max): one socket carries every QUIC connection, and a burst of
  // handshakes that overflows the default buffer costs each client a retransmission timeout.
  int socket_buffer_bytes = 4 << 20;
};

class QuicEndpoint {
 public:
  // Called for each new connection before its first packet is taken: the application that
  // runs over it.
  using Accept = std::function<std::shared_ptr<QuicApplication>(QuicConnection&)>;

  // Binds the socket (IPv6 sockets take IPv6 only).
  static Result<std::unique_ptr<QuicEndpoint>> open(
      const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& local,
      EndpointOptions options, std::shared_ptr<const QuicCredentials> credentials, Accept accept);
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // Starts reading packets.
  void start();
  // Stops reading and drops every connection without a word (the process is ending; a drain
  // closes connections through their applications first).
  void stop();

  [[nodiscard]] boost::asio::ip::udp::endpoint local_endpoint() const;
  // New connections take these; those open keep theirs.
  void set_credentials(std::shared_ptr<const QuicCredentials> credentials);
  [[nodiscard]] const EndpointCounts& counts() const noexcept { return counts_; }
  [[nodiscard]] std::size_t connections() const noexcept { return connections_; }
  [[nodiscard]] std::size_t half_open() const noexcept { return half_open_; }
  // Connection ids routed to a connection, of every connection.
  [[nodiscard]] std::size_t routes() const noexcept { return by_id_.size(); }

  // The connections' side.
  [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  [[nodiscard]] const EndpointOptions& options() const noexcept { return options_; }
  [[nodiscard]] const std::shared_ptr<const QuicCredentials>& credentials() const noexcept {
    return credentials_;
  }
  [[nodiscard]] std::span<const std::uint8_t> secret() const noexcept { return secret_; }
  void associate(const ngtcp2_cid& cid, std::shared_ptr<QuicConnection> connection);
  void dissociate(const ngtcp2_cid& cid);
  void handshake_done() noexcept { --half_open_; }
  // Removes every id of the connection; it is destroyed once nothing else holds it.
  void remove(QuicConnection& connection);
  // Sends one packet; false when the socket has no room (the packet is lost, as on the path).
  bool send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packet);
  const Accept& acceptor() const noexcept { return accept_; }

 private:
  QuicEndpoint(const boost::asio::any_io_executor& executor, EndpointOptions options,
               std::shared_ptr<const QuicCredentials> credentials, Accept accept);
  void read_next();
  void take(const boost::asio::ip::udp::endpoint& from, std::span<std::uint8_t> packet);
  void accept_initial(const boost::asio::ip::udp::endpoint& from, std::span<std::uint8_t> packet);
  void send_retry(const struct ngtcp2_pkt_hd& header, const boost::asio::ip::udp::endpoint& to,
                  std::size_t received);
  void refuse(const struct ngtcp2_pkt_hd& header, const boost::asio::ip::udp::endpoint& to,
              std::uint64_t error_code);
  void send_version_negotiation(const struct ngtcp2_version_cid& ids,
                                const boost::asio::ip::udp::endpoint& to);
  void send_stateless_reset(std::span<const std::uint8_t> dcid,
                            const boost::asio::ip::udp::endpoint& to, std::size_t received);

  boost::asio::any_io_executor executor_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
  EndpointOptions options_;
  std::shared_ptr<const QuicCredentials> credentials_;
  Accept accept_;
  std::array<std::uint8_t, 32> secret_{};
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> by_id_;
  // Each connection's ids in `by_id_`, so that removing one does not look through them all.
  std::unordered_map<const QuicConnection*, std::vector<std::string>> ids_of_;
  // Connections whose packets are being taken in this read, told when the read is done.
  std::vector<std::shared_ptr<QuicConnection>> touched_;
  std::vector<std::uint8_t> receive_buffer_;
  std::size_t connections_ = 0;
  std::size_t half_open_ = 0;
  net::RateLimiter resets_;
  EndpointCounts counts_;
  bool reading_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrik_wsbridge::net::quic
