#include "net/server_certificate.hpp"

#include <sys/stat.h>

#include "log.hpp"

namespace tavrik_wsbridge::net {

namespace {

Result<std::shared_ptr<TlsContext>> build(const TlsFiles& files) {
  // Unlike the token key, a TLS key is often shared with a group (Debian's ssl-cert): only a
  // key every user can read is worth a warning.
  struct stat status {};
  if (::stat(files.key.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0) {
    log::bridge().warn(
        "TLS key {} is readable by every user of this machine; only the bridge's user (and "
        "its group) should read it (chmod 640)",
        log::printable(files.key.string()));
  }
  return make_server_context(files.certificate.string(), files.key.string());
}

}  // namespace

Result<std::shared_ptr<ServerCertificate>> ServerCertificate::load(TlsFiles files) {
  auto context = build(files);
  if (!context) return std::unexpected(std::move(context.error()));
  return std::make_shared<ServerCertificate>(std::move(files), std::move(*context));
}

Result<ServerCertificate::Loaded> ServerCertificate::prepare(TlsFiles files) {
  auto context = build(files);
  if (!context) return std::unexpected(std::move(context.error()));
  return Loaded{std::move(files), std::move(*context)};
}

void ServerCertificate::use(Loaded loaded) {
  files_ = std::move(loaded.files);
  context_.store(std::move(loaded.context));
}

Result<void> ServerCertificate::reload(TlsFiles files) {
  auto loaded = prepare(std::move(files));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  use(std::move(*loaded));
  return {};
}

}  // namespace tavrik_wsbridge::net
