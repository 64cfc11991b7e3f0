// The WebTransport listener: a QUIC endpoint on its UDP address, with the wss:// listener's
// certificate and key, whose connections each serve one session (`wt_session`). It runs on
// one event loop, the program's first: QUIC connections are not spread over --threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "bridge/admission/options.hpp"
#include "bridge/admission/services.hpp"
#include "error.hpp"
#include "net/quic/quic_endpoint.hpp"

namespace tavrik_wsbridge::bridge {

class WebTransportListener {
 public:
  // Binds `config.listener.webtransport_listen` with the TLS files of `config.listener.tls`
  // (both set: the configuration checks it).
  static Result<std::unique_ptr<WebTransportListener>> open(
      const boost::asio::any_io_executor& executor, std::shared_ptr<const Config> config,
      Services services);

  void start() { endpoint_->start(); }
  // Drops every connection at once: the process is ending (a drain has closed the sessions
  // already, through their own close).
  void stop() { endpoint_->stop(); }
  [[nodiscard]] boost::asio::ip::udp::endpoint local_endpoint() const {
    return endpoint_->local_endpoint();
  }
  // SIGHUP: new connections take the certificate and key from `files`; on failure the ones in
  // use stay. Called on the listener's executor.
  Result<void> reload_certificate(const net::TlsFiles& files);
  [[nodiscard]] const net::quic::QuicEndpoint& endpoint() const { return *endpoint_; }

 private:
  std::unique_ptr<net::quic::QuicEndpoint> endpoint_;
};

}  // namespace tavrik_wsbridge::bridge
