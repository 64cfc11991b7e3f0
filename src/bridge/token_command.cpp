#include "bridge/token_command.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/admission/destination.hpp"
#include "bridge/admission/token.hpp"
#include "cli.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

constexpr const char* NAME = "tavrik-wsbridge token";
constexpr const char* TOKEN_ABOUT =
    "Mint a connect token (JWT, HS256) for a bridge started with --token-key: the token lets "
    "one connection reach HOST at the given ports until it expires.";

struct TokenCli {
  std::string key;
  std::string host;
  std::uint16_t login_port = 0;
  std::uint16_t world_port = 0;  // 0: not named, any world port
  std::string ip;
  std::uint32_t ttl = 60;
};

// An address as a client connects from: no brackets, no scope.
std::optional<boost::asio::ip::address> client_address(const std::string& text) {
  if (text.empty() || text.front() == '[') return std::nullopt;
  const auto address = ip_literal(text);
  if (!address || (address->is_v6() && address->to_v6().scope_id() != 0)) return std::nullopt;
  return address;
}

std::unique_ptr<CLI::App> make_token_app(TokenCli& cli) {
  auto app = std::make_unique<CLI::App>(TOKEN_ABOUT, NAME);
  app->set_version_flag("--version", fmt::format("{} {}", NAME, cli::VERSION));
  app->add_option("--key", cli.key, "File holding the shared secret (the bridge's --token-key)")
      ->type_name("FILE")
      ->required();
  app->add_option("--host", cli.host, "The host the handshake must name, exactly as it names it")
      ->type_name("HOST")
      ->required()
      ->check(CLI::Validator(
          [](const std::string& value) -> std::string {
            return value.empty() ? "the host must not be empty" : "";
          },
          "", "HOST"));
  app->add_option("--login-port", cli.login_port, "The login port the handshake must name")
      ->type_name("PORT")
      ->required()
      ->transform(cli::port_number())
      ->check(CLI::Range(1, 65535));
  app->add_option("--world-port", cli.world_port,
                  "The world port the handshake must ask for (default: any)")
      ->type_name("PORT")
      ->transform(cli::port_number())
      ->check(CLI::Range(1, 65535));
  app->add_option("--ip", cli.ip, "The only client address the token is good for (default: any)")
      ->type_name("ADDRESS")
      ->check(CLI::Validator(
          [](const std::string& value) -> std::string {
            return client_address(value) ? "" : fmt::format("not an IP address: {:?}", value);
          },
          "", "ADDRESS"));
  app->add_option("--ttl", cli.ttl, "Seconds the token stays valid")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->transform(cli::plain_decimal(false, true));
  return app;
}

}  // namespace

int run_token_command(std::span<const char* const> args) {
  return run_token_command(args, stdout, stderr);
}

int run_token_command(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
  const auto cli = cli::parse<TokenCli>(args, make_token_app);
  if (!cli) {
    std::fputs(cli.error().out.c_str(), out);
    std::fputs(cli.error().err.c_str(), err);
    return cli.error().code;
  }
  if (cli->world_port == cli->login_port) {
    fmt::print(err, "--world-port must differ from --login-port, as in every handshake\n");
    return 2;
  }

  const auto key = TokenKey::from_file(cli->key);
  if (!key) {
    fmt::print(err, "Error: {:#}\n", key.error());
    return 1;
  }
  const auto now = std::chrono::system_clock::now();
  TokenClaims claims;
  claims.host = cli->host;
  claims.login_port = cli->login_port;
  if (cli->world_port != 0) claims.world_port = cli->world_port;
  claims.exp = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() +
               std::int64_t{cli->ttl};
  if (!cli->ip.empty()) claims.ip = client_address(cli->ip);
  fmt::print(out, "{}\n", mint_token(*key, claims));
  std::fflush(out);
  return 0;
}

}  // namespace tavrik_wsbridge::bridge
