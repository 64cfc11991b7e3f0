#include "bridge/admission/access.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "log.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<std::shared_ptr<const DestinationPolicy>>> build_policy(
    const AdmissionOptions& options, net::Resolver& resolver) {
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

// Also on a loopback listener: a proxy on the same host makes it as public as any.
void warn_when_unbounded(const DestinationPolicy& policy, const Config& config) {
  if (!policy.has_rules()) {
    log::bridge().warn(
        "no --allow rule: anyone who can connect to {} can make this bridge send UDP to any "
        "address it can reach",
        config.listener.listen);
  }
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Access>>> Access::load(const Config& config,
                                                              net::Resolver& resolver) {
  auto policy = co_await build_policy(config.admission, resolver);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  auto key = read_key(config.admission);
  if (!key) co_return std::unexpected(std::move(key.error()));
  warn_when_unbounded(**policy, config);
  co_return std::make_shared<Access>(config, std::move(*policy), std::move(*key));
}

Access::Access(const Config& config, std::shared_ptr<const DestinationPolicy> policy,
               std::shared_ptr<const TokenKey> token_key)
    : sources_(config.admission),
      limits_(config.limits.max_connections, config.limits.max_connections_per_ip,
              config.limits.ipv6_client_prefix),
      lookups_(lookup_share(config.lookup.max_in_flight), config.limits.ipv6_client_prefix),
      policy_(std::move(policy)),
      token_key_(std::move(token_key)),
      allowed_origins_(std::make_shared<const Origins>(config.admission.allowed_origins)) {}

asio::awaitable<Result<void>> Access::reload(net::Resolver& resolver) {
  auto policy = co_await build_policy(sources_, resolver);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  auto key = read_key(sources_);
  if (!key) co_return std::unexpected(std::move(key.error()));
  policy_.store(std::move(*policy));
  token_key_.store(std::move(*key));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Access::reload(const Config& config, net::Resolver& resolver) {
  auto policy = co_await build_policy(config.admission, resolver);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  auto key = read_key(config.admission);
  if (!key) co_return std::unexpected(std::move(key.error()));
  warn_when_unbounded(**policy, config);
  policy_.store(std::move(*policy));
  token_key_.store(std::move(*key));
  allowed_origins_.store(std::make_shared<const Origins>(config.admission.allowed_origins));
  sources_ = config.admission;
  co_return Result<void>{};
}

std::string Access::settings() const {
  const auto count = [](std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  const std::string rules =
      sources_.allow.empty()
          ? std::string("no --allow rule (every destination but the always-refused ones)")
          : count(sources_.allow.size(), "--allow rule", "--allow rules");
  const std::string key = sources_.token_key
                              ? fmt::format("the token key from {}", sources_.token_key->string())
                              : std::string("no token key");
  const std::string origins =
      sources_.allowed_origins.empty()
          ? std::string("any origin")
          : fmt::format("allowed origins {}", fmt::join(sources_.allowed_origins, ", "));
  return fmt::format("{}, {}, {}", rules, key, origins);
}

bool Access::origin_allowed(std::string_view origin) const {
  const auto allowed_origins = allowed_origins_.load();
  if (allowed_origins->empty()) return true;
  return std::ranges::any_of(*allowed_origins, [origin](const std::string& allowed) {
    return same_ignoring_ascii_case(allowed, origin);
  });
}

}  // namespace tavrik_wsbridge::bridge
