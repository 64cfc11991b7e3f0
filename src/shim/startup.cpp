#include "shim/startup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ascii.hpp"
#include "log.hpp"
#include "net/address.hpp"
#include "shim/client.hpp"

namespace tavrik_wsbridge::shim {

namespace ip = boost::asio::ip;

namespace {

// Far above any token: a JWT for this protocol is a few hundred bytes.
constexpr std::size_t MAX_TOKEN_BYTES = 16 * 1024;

bool is_localhost(std::string_view host) {
  std::string lower(host);
  std::ranges::transform(lower, lower.begin(), [](char c) { return ascii::to_lower(c); });
  return lower == "localhost" || lower == "localhost.";
}

// The addresses a host text stands for without a lookup: an IP literal, or the loopback
// addresses for "localhost"; nothing for any other name.
std::vector<ip::address> literal_addresses(std::string_view host) {
  if (is_localhost(host)) return {ip::address_v4::loopback(), ip::address_v6::loopback()};
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(host), ec);
  if (ec) return {};
  return {address};
}

// Whether a datagram sent from this machine to `to` reaches a socket bound to `bound` here,
// as far as addresses alone tell: the same address, or one the system delivers locally to the
// socket (an unspecified destination reaches loopback; a socket on an unspecified address,
// IPv6's taking IPv4 too, receives what is sent to loopback).
bool reaches(const ip::address& to_given, const ip::address& bound_given) {
  const ip::address to = net::unmapped(to_given);
  const ip::address bound = net::unmapped(bound_given);
  const bool to_local = to.is_loopback() || to.is_unspecified();
  if (bound.is_unspecified()) {
    return to_local && (bound.is_v6() || to.is_v4());
  }
  if (to == bound) return true;
  return bound.is_loopback() && to.is_unspecified() && to.is_v4() == bound.is_v4();
}

// Whether the bridge the URL names runs on this machine, as far as its host text tells.
bool bridge_on_this_machine(const BridgeUrl& url, const ip::address& listen_ip) {
  return std::ranges::any_of(literal_addresses(url.host), [&](const ip::address& address) {
    const ip::address bridge = net::unmapped(address);
    return bridge.is_loopback() || bridge.is_unspecified() || bridge == net::unmapped(listen_ip);
  });
}

// Why the route would send the client's datagrams back to the shim, if it would.
std::optional<Error> loops_back(const Config& config, const BridgeUrl& url) {
  const bool here = bridge_on_this_machine(url, config.listen_ip);
  struct Socket {
    const char* name;
    std::uint16_t port;
  };
  const std::array<Socket, 2> own{
      {{"login", config.listen_login_port}, {"world", config.listen_world_port}}};
  const std::array<Socket, 2> upstream{
      {{"login", config.ace_login_port}, {"world", config.ace_world_port}}};
  for (const auto& to : literal_addresses(config.upstream_host)) {
    // The shim's own routable address is the same wherever the bridge is; loopback and the
    // unspecified address are the bridge's own when it runs elsewhere.
    const bool anywhere = !net::unmapped(to).is_loopback() && !net::unmapped(to).is_unspecified() &&
                          net::unmapped(to) == net::unmapped(config.listen_ip);
    if (!here && !anywhere) continue;
    if (!reaches(to, config.listen_ip)) continue;
    for (const auto& ace : upstream) {
      for (const auto& socket : own) {
        if (ace.port != socket.port) continue;
        return Error(fmt::format(
            "--upstream-host {} with the ACE {} port {} is this shim's own {} socket ({}): the "
            "bridge would send every datagram straight back to the shim. Give --ace-login-port "
            "(and --ace-world-port) the ports ACE listens on, or the shim other "
            "--listen-login-port/--listen-world-port",
            config.upstream_host, ace.name, ace.port, socket.name,
            ip::udp::endpoint(config.listen_ip, socket.port)));
      }
    }
  }
  return std::nullopt;
}

// A token as a header may carry it: visible ASCII, no spaces; surrounding white space (a
// file's last line end) is dropped.
Result<std::string> checked_token(std::string_view text, std::string_view source) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return error::fail("{} holds no token", source);
  const bool visible = std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
  });
  // The token itself is never shown.
  if (!visible) {
    return error::fail(
        "{} holds more than one token, or characters a token cannot have (only "
        "visible ASCII)",
        source);
  }
  return std::string(text);
}

Result<std::string> read_token_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return error::fail("cannot read the token file {}: {}", path,
                       std::generic_category().message(errno));
  }
  std::string text(MAX_TOKEN_BYTES + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return error::fail("cannot read the token file {}", path);
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > MAX_TOKEN_BYTES) {
    return error::fail("the token file {} is larger than {} bytes", path, MAX_TOKEN_BYTES);
  }
  return checked_token(text, fmt::format("the token file {}", path));
}

}  // namespace

std::expected<Config, cli::Exit> configure(std::span<const char* const> args,
                                           std::optional<std::string> token_from_environment) {
  auto cli = parse_command_line(args);
  if (!cli) return std::unexpected(std::move(cli.error()));
  const cli::Origins origins = cli->origins;
  const std::optional<std::string> token_file = cli->token_file;
  auto config = Config::from_cli(std::move(*cli));
  if (!config) return std::unexpected(cli::usage_error(config.error()));
  const auto refused = [&origins](Error error, std::initializer_list<std::string_view> options) {
    return std::unexpected(cli::usage_error(origins.locate(std::move(error), options)));
  };

  const auto url = parse_bridge_url(config->bridge_url);
  if (!url) return refused(url.error(), {"bridge"});
  if (auto loop = loops_back(*config, *url)) {
    return refused(std::move(*loop), {"upstream-host", "ace-login-port", "ace-world-port",
                                      "listen-login-port", "listen-world-port"});
  }

  if (token_file && token_from_environment) {
    return refused(Error(fmt::format("the connect token is given twice, in --token-file and in "
                                     "{}: give one",
                                     TOKEN_VARIABLE)),
                   {"token-file"});
  }
  if (token_file) {
    auto token = read_token_file(*token_file);
    if (!token) return refused(std::move(token.error()), {"token-file"});
    config->token = std::move(*token);
  } else if (token_from_environment) {
    auto token = checked_token(*token_from_environment, TOKEN_VARIABLE);
    if (!token) return refused(std::move(token.error()), {});
    config->token = std::move(*token);
  }
  return std::move(*config);
}

}  // namespace tavrik_wsbridge::shim
