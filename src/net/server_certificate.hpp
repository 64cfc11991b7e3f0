// The listener's TLS certificate, as loaded at start-up and again on SIGHUP. Each load builds
// a new context; a connection keeps the one it was accepted with, and a context is never
// changed once connections use it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "error.hpp"
#include "net/tls.hpp"

namespace tavrik_wsbridge::net {

// The certificate chain and its private key (PEM files) of a listener that speaks wss://.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class ServerCertificate {
 public:
  // Reads the chain and the key; fails naming the file and the reason. Warns when the key file
  // can be read by any user of the machine.
  static Result<std::shared_ptr<ServerCertificate>> load(TlsFiles files);

  // A context built from a pair of files and not in use yet, so that a reload can load
  // everything it changes before it changes anything.
  struct Loaded {
    TlsFiles files;
    std::shared_ptr<TlsContext> context;
  };

  ServerCertificate(TlsFiles files, std::shared_ptr<TlsContext> context)
      : files_(std::move(files)), context_(std::move(context)) {}
  ServerCertificate(const ServerCertificate&) = delete;
  ServerCertificate& operator=(const ServerCertificate&) = delete;

  // Reads the chain and the key of `files` into a new context, as `load` does, leaving the one
  // in use alone.
  static Result<Loaded> prepare(TlsFiles files);
  // Gives the connections accepted from now on the prepared context, and makes its files the
  // ones the next reload reads.
  void use(Loaded loaded);
  // prepare, then use; when reading fails, the context in use stays.
  Result<void> reload(TlsFiles files);

  // The context new connections get.
  [[nodiscard]] std::shared_ptr<TlsContext> context() const { return context_.load(); }
  // The files of the context in use. Changed by a reload: read it where reloads happen.
  [[nodiscard]] const TlsFiles& files() const noexcept { return files_; }

 private:
  TlsFiles files_;
  std::atomic<std::shared_ptr<TlsContext>> context_;
};

}  // namespace tavrik_wsbridge::net
