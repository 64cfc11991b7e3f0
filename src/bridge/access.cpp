#include "bridge/access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "log.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<std::shared_ptr<const DestinationPolicy>>> build_policy(
    const AdmissionOptions& options, Resolver& resolver) {
  auto policy = co_await DestinationPolicy::build(options.allow, resolver);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  co_return std::make_shared<const DestinationPolicy>(std::move(*policy));
}

Result<std::shared_ptr<const TokenKey>> read_key(const AdmissionOptions& options) {
  if (!options.token_key) return std::shared_ptr<const TokenKey>();
  auto key = TokenKey::from_file(*options.token_key);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::make_shared<const TokenKey>(std::move(*key));
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Access>>> Access::load(const Config& config,
                                                              Resolver& resolver) {
  auto policy = co_await build_policy(config.admission, resolver);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  auto key = read_key(config.admission);
  if (!key) co_return std::unexpected(std::move(key.error()));
  if (!(*policy)->has_rules() && !config.listener.listen.address().is_loopback()) {
    log::bridge().warn(
        "no --allow rule: anyone who can connect to {} can make this bridge send UDP to any "
        "address it can reach",
        config.listener.listen);
  }
  co_return std::make_shared<Access>(config, std::move(*policy), std::move(*key));
}

Access::Access(const Config& config, std::shared_ptr<const DestinationPolicy> policy,
               std::shared_ptr<const TokenKey> token_key)
    : options_(config.admission),
      limits_(config.limits.max_connections, config.limits.max_connections_per_ip),
      policy_(std::move(policy)),
      token_key_(std::move(token_key)) {}

asio::awaitable<Result<void>> Access::reload(Resolver& resolver) {
  auto policy = co_await build_policy(options_, resolver);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  auto key = read_key(options_);
  if (!key) co_return std::unexpected(std::move(key.error()));
  policy_.store(std::move(*policy));
  token_key_.store(std::move(*key));
  co_return Result<void>{};
}

bool Access::origin_allowed(std::string_view origin) const {
  if (options_.allowed_origins.empty()) return true;
  return std::ranges::any_of(options_.allowed_origins, [origin](const std::string& allowed) {
    return same_ignoring_ascii_case(allowed, origin);
  });
}

}  // namespace tavrik_wsbridge::bridge
