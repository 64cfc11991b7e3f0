// The listener's TLS certificate, as loaded at start-up and again on SIGHUP. Each load builds
// a new context; a connection keeps the one it was accepted with, and a context is never
// changed once connections use it.
#pragma once

#include <atomic>
#include <memory>

#include "bridge/config.hpp"
#include "error.hpp"
#include "net/tls.hpp"

namespace tavrik_wsbridge::bridge {

class ServerCertificate {
 public:
  // Reads the chain and the key; fails naming the file and the reason. Warns when the key file
  // can be read by any user of the machine.
  static Result<std::shared_ptr<ServerCertificate>> load(TlsFiles files);

  ServerCertificate(TlsFiles files, std::shared_ptr<net::TlsContext> context)
      : files_(std::move(files)), context_(std::move(context)) {}
  ServerCertificate(const ServerCertificate&) = delete;
  ServerCertificate& operator=(const ServerCertificate&) = delete;

  // Rereads both files into a new context for the connections accepted from now on; when that
  // fails, the context in use stays.
  Result<void> reload();

  // The context new connections get.
  [[nodiscard]] std::shared_ptr<net::TlsContext> context() const { return context_.load(); }
  [[nodiscard]] const TlsFiles& files() const noexcept { return files_; }

 private:
  const TlsFiles files_;
  std::atomic<std::shared_ptr<net::TlsContext>> context_;
};

}  // namespace tavrik_wsbridge::bridge
