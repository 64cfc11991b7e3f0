#include "bridge/dev_cert_command.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli.hpp"
#include "net/dev_certificate.hpp"
#include "sys/descriptor.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace fs = std::filesystem;

constexpr const char* DEV_CERT_NAME = "tavrik-wsbridge dev-cert";
constexpr const char* DEV_CERT_ABOUT =
    "Write a self-signed certificate (ECDSA P-256, valid for less than 14 days) and its key for "
    "development: Chromium accepts it for WebTransport when the page pins its SHA-256 "
    "(serverCertificateHashes), and --tls-cert and --tls-key take it for wss:// once the "
    "browser trusts it. Prints the hash as the page and openssl write it.";
// The longest validity a pinned certificate can have once notBefore lies a minute early.
constexpr std::uint32_t DEV_CERT_MAX_DAYS = 13;

struct DevCertCli {
  std::string out;
  std::uint32_t days = DEV_CERT_MAX_DAYS;
  std::vector<std::string> names;
  bool force = false;
};

std::unique_ptr<CLI::App> make_dev_cert_app(DevCertCli& cli) {
  auto app = std::make_unique<CLI::App>(DEV_CERT_ABOUT, DEV_CERT_NAME);
  app->set_version_flag("--version", fmt::format("{} {}", DEV_CERT_NAME, cli::VERSION));
  app->add_option("--out", cli.out,
                  "Directory to write cert.pem and key.pem into; created (mode 0700) if missing")
      ->type_name("DIR")
      ->required();
  app->add_option("--days", cli.days,
                  "Days the certificate stays valid, 1 to 13: a browser takes a certificate "
                  "pinned by its hash only when it is valid for less than 14 days")
      ->type_name("DAYS")
      ->capture_default_str()
      ->transform(cli::plain_decimal(false, true))
      ->check(CLI::Validator(
          [](const std::string& days) -> std::string {
            // Plain decimal by now, leading zeros dropped.
            std::uint32_t value = 0;
            const auto [end, ec] = std::from_chars(days.data(), days.data() + days.size(), value);
            if (ec == std::errc() && end == days.data() + days.size() &&
                value <= DEV_CERT_MAX_DAYS) {
              return "";
            }
            return fmt::format(
                "{} days is too long: browsers accept a certificate pinned by its hash "
                "(WebTransport's serverCertificateHashes) only when it is valid for less than "
                "14 days, and its start lies a minute early for clock skew; 13 at most",
                days);
          },
          "", "DAYS"));
  app->add_option("--name", cli.names,
                  "A name the certificate is valid for: an IP address goes in as an IP entry, "
                  "anything else as a DNS name. Repeatable (default: localhost, 127.0.0.1 and "
                  "::1)")
      ->type_name("NAME")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(CLI::Validator(
          [](const std::string& name) -> std::string {
            return net::is_certificate_name(name)
                       ? ""
                       : fmt::format("not a DNS name or an IP address: {:?}", name);
          },
          "", "NAME"));
  app->add_flag("--force", cli.force, "Replace cert.pem and key.pem when they exist");
  return app;
}

Error system_failure(int code, std::string what) {
  return Error(std::generic_category().message(code)).context(std::move(what));
}

// `dir`, a directory, made with mode 0700 (whatever the umask) when it is missing; its parents
// as `mkdir -p` makes them.
Result<void> prepare_directory(const fs::path& dir) {
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (fs::is_directory(status)) return {};
  if (fs::exists(status)) return error::fail("{} is not a directory", dir.string());
  if (const auto parent = dir.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec)
      return std::unexpected(Error::from(ec).context(fmt::format("create {}", parent.string())));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST && fs::is_directory(dir, ec)) return {};
    return std::unexpected(system_failure(errno, fmt::format("create {}", dir.string())));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(system_failure(errno, fmt::format("chmod {}", dir.string())));
  }
  return {};
}

// Writes `bytes` to `path` with exactly `mode`. The file is created with that mode, so a key
// is never readable by others, not even while it is written; with `replace` an existing
// regular file is emptied and given the mode before anything goes into it. A symbolic link
// is never followed: one at `path` fails.
Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode,
                            bool replace) {
  const std::string where = path.string();
  // O_NONBLOCK: a FIFO put there fails at once instead of holding the command.
  const int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (replace ? O_TRUNC : O_EXCL);
  const sys::Descriptor file(::open(path.c_str(), flags, mode));
  if (file.get() < 0) {
    const int code = errno;
    if (code == ELOOP) return error::fail("{} is a symbolic link, which is not followed", where);
    if (code == EEXIST) return error::fail("{} exists (--force replaces it)", where);
    return std::unexpected(system_failure(code, fmt::format("open {}", where)));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return std::unexpected(system_failure(errno, fmt::format("stat {}", where)));
  }
  if (!S_ISREG(status.st_mode)) return error::fail("{} is not a regular file", where);
  // The umask may have taken bits away from a new file, and a replaced one keeps its own.
  if (::fchmod(file.get(), mode) != 0) {
    return std::unexpected(system_failure(errno, fmt::format("chmod {}", where)));
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_failure(errno, fmt::format("write {}", where)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// A path as a shell reads it back: quoted when it holds anything but the plain characters.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+:@%,=") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The JavaScript a page passes to `new WebTransport(url, ...)` to accept this certificate.
std::string pinned_hash_snippet(const net::Sha256& digest) {
  std::string bytes;
  for (const auto byte : digest) {
    if (!bytes.empty()) bytes += ", ";
    fmt::format_to(std::back_inserter(bytes), "0x{:02x}", byte);
  }
  return fmt::format(
      "serverCertificateHashes: [{{ algorithm: \"sha-256\", value: new Uint8Array([{}]) }}]",
      bytes);
}

}  // namespace

int run_dev_cert_command(std::span<const char* const> args) {
  return run_dev_cert_command(args, stdout, stderr);
}

int run_dev_cert_command(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
  auto cli = cli::parse<DevCertCli>(args, make_dev_cert_app);
  if (!cli) {
    std::fputs(cli.error().out.c_str(), out);
    std::fputs(cli.error().err.c_str(), err);
    return cli.error().code;
  }
  if (cli->names.empty()) cli->names = {"localhost", "127.0.0.1", "::1"};

  const auto fail = [err](const Error& error) {
    fmt::print(err, "Error: {:#}\n", error);
    return 1;
  };
  std::error_code ec;
  const fs::path dir = fs::absolute(fs::path(cli->out), ec).lexically_normal();
  if (ec) return fail(Error::from(ec).context(fmt::format("resolve {}", cli->out)));
  const fs::path certificate_file = dir / "cert.pem";
  const fs::path key_file = dir / "key.pem";

  const auto made = net::make_dev_certificate({
      .names = cli->names,
      .now = std::chrono::system_clock::now(),
      .valid_for = std::chrono::days(cli->days),
  });
  if (!made) return fail(made.error());
  if (auto ready = prepare_directory(dir); !ready) return fail(ready.error());
  // Both refused before either is written: no half of a pair left beside an old other half.
  if (!cli->force) {
    for (const auto* file : {&certificate_file, &key_file}) {
      if (fs::exists(fs::symlink_status(*file, ec))) {
        return fail(Error(fmt::format("{} exists (--force replaces it)", file->string())));
      }
    }
  }
  if (auto written = write_new_file(key_file, made->key_pem, 0600, cli->force); !written) {
    return fail(written.error());
  }
  if (auto written = write_new_file(certificate_file, made->certificate_pem, 0644, cli->force);
      !written) {
    return fail(written.error());
  }

  const auto until = std::chrono::system_clock::to_time_t(made->not_after);
  fmt::print(out,
             "Wrote a self-signed development certificate for {}:\n"
             "  certificate  {}\n"
             "  private key  {} (readable by its owner only)\n"
             "valid until {:%Y-%m-%d %H:%M:%S} UTC ({} days).\n"
             "\n"
             "SHA-256 of the certificate (DER), as openssl x509 -fingerprint -sha256 shows it:\n"
             "  {}\n"
             "\n"
             "For WebTransport in Chromium, the page pins it when it connects:\n"
             "  new WebTransport(url, {{ {} }})\n"
             "\n"
             "For wss://, once the browser trusts the certificate:\n"
             "  tavrik-wsbridge --listen 127.0.0.1:8443 --tls-cert {} --tls-key {}\n",
             fmt::join(cli->names, ", "), certificate_file.string(), key_file.string(),
             fmt::gmtime(until), cli->days, net::colon_hex(made->sha256),
             pinned_hash_snippet(made->sha256), shell_word(certificate_file.string()),
             shell_word(key_file.string()));
  std::fflush(out);
  return 0;
}

}  // namespace tavrik_wsbridge::bridge
