#include "bridge/webtransport/wt_listener.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "bridge/webtransport/wt_session.hpp"
#include "log.hpp"
#include "net/address.hpp"
#include "net/quic/webtransport_server.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

net::quic::EndpointOptions endpoint_options(const Config& config) {
  net::quic::EndpointOptions options;
  // QUIC's own limit on connections is a safety net behind admission's counts, which hold
  // across both transports and tell a client why.
  if (config.limits.max_connections > 0) {
    options.max_connections = std::max<std::size_t>(2 * config.limits.max_connections, 64);
  }
  return options;
}

}  // namespace

Result<std::unique_ptr<WebTransportListener>> WebTransportListener::open(
    const boost::asio::any_io_executor& executor, std::shared_ptr<const Config> config,
    Services services) {
  const auto& listener = config->listener;
  if (!listener.webtransport_listen || !listener.tls) {
    return std::unexpected(Error("the WebTransport listener needs an address and TLS files"));
  }
  auto credentials = net::quic::QuicCredentials::load(listener.tls->certificate.string(),
                                                      listener.tls->key.string());
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  const auto local = *listener.webtransport_listen;
  auto options = endpoint_options(*config);
  auto accept = [config, services](net::quic::QuicConnection& connection) {
    return net::quic::serve_webtransport(connection, [&](net::quic::WebTransportServer& server) {
      return open_webtransport_session(server.shared_from_this(), config, services);
    });
  };
  auto endpoint = net::quic::QuicEndpoint::open(executor, local, options, std::move(*credentials),
                                                std::move(accept));
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  std::unique_ptr<WebTransportListener> opened(new WebTransportListener());
  opened->endpoint_ = std::move(*endpoint);
  log::bridge().info("listening for WebTransport on {} (UDP), path {}",
                     net::endpoint_text(opened->endpoint_->local_endpoint()),
                     listener.webtransport_path);
  return opened;
}

Result<void> WebTransportListener::reload_certificate(const net::TlsFiles& files) {
  auto credentials =
      net::quic::QuicCredentials::load(files.certificate.string(), files.key.string());
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  endpoint_->set_credentials(std::move(*credentials));
  return {};
}

}  // namespace tavrik_wsbridge::bridge
