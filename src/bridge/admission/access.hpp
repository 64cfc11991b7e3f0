// Who may use the bridge and where its routes may lead, as loaded at start-up and again on
// SIGHUP: the destination policy, the connect-token key, the allowed origins, and the count of
// open connections. Shared by every connection on every thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/admission/destination.hpp"
#include "bridge/admission/limits.hpp"
#include "bridge/admission/options.hpp"
#include "bridge/admission/policy.hpp"
#include "bridge/admission/token.hpp"
#include "error.hpp"

namespace tavrik_wsbridge::bridge {

class Access {
 public:
  // Builds the policy (resolving its host-name rules) and reads the token key. Warns when no
  // rule bounds the destinations.
  static boost::asio::awaitable<Result<std::shared_ptr<Access>>> load(const Config& config,
                                                                      net::Resolver& resolver);

  Access(const Config& config, std::shared_ptr<const DestinationPolicy> policy,
         std::shared_ptr<const TokenKey> token_key);
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  // Rebuilds the policy and rereads the token key from the settings in use; when either fails,
  // both stay as they were (a connection keeps what it started with either way).
  boost::asio::awaitable<Result<void>> reload(net::Resolver& resolver);

  // The same from `config`'s admission settings: the --allow rules, the token key file and the
  // allowed origins are replaced together, or on failure none of them. The connection limits
  // stay as they are. Warns, as at start, when the new rules leave the destinations
  // unbounded. One reload at a time.
  boost::asio::awaitable<Result<void>> reload(const Config& config, net::Resolver& resolver);

  // The admission settings in use, as a reload reports them: "2 --allow rules, the token key
  // from FILE, any origin" (the key's file, never the key).
  [[nodiscard]] std::string settings() const;

  ConnectionLimits& limits() noexcept { return limits_; }
  // Each client's share of the name lookups in flight.
  LookupShares& lookups() const noexcept { return lookups_; }
  [[nodiscard]] std::shared_ptr<const DestinationPolicy> policy() const { return policy_.load(); }
  // Null when connections need no token.
  [[nodiscard]] std::shared_ptr<const TokenKey> token_key() const { return token_key_.load(); }
  // Whether an upgrade request naming `origin` may go on (ASCII case does not matter).
  [[nodiscard]] bool origin_allowed(std::string_view origin) const;

 private:
  using Origins = std::vector<std::string>;

  // What reload(net::Resolver&) reads again; written by reloads only.
  AdmissionOptions sources_;
  ConnectionLimits limits_;
  mutable LookupShares lookups_;
  std::atomic<std::shared_ptr<const DestinationPolicy>> policy_;
  std::atomic<std::shared_ptr<const TokenKey>> token_key_;
  std::atomic<std::shared_ptr<const Origins>> allowed_origins_;
};

}  // namespace tavrik_wsbridge::bridge
