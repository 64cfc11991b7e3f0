// A DNS server of the checks' own on 127.0.0.1, so that no check's lookup leaves the machine:
// it answers A and AAAA questions from a table, keeps silent for some names (a DNS server that
// never answers), and says NXDOMAIN for every other name. Authoritative only, UDP only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "error.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::checks {

struct DnsZone {
  // Lower-case names and their addresses: the IPv4 ones answer A, the IPv6 ones AAAA.
  std::map<std::string, std::vector<boost::asio::ip::address>> names;
  // Lower-case names whose queries go unanswered.
  std::set<std::string> silent;
};

class DnsServer {
 public:
  // Binds 127.0.0.1:0 and serves as a task on `executor` until the server is destroyed.
  static Result<std::unique_ptr<DnsServer>> start(boost::asio::any_io_executor executor,
                                                  DnsZone zone);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  [[nodiscard]] boost::asio::ip::udp::endpoint endpoint() const;
  // Well-formed queries for `name` so far, any type.
  [[nodiscard]] std::size_t queries(const std::string& name) const;
  // Waits until at least `n` queries for `name` have arrived; false when `limit` passed first.
  boost::asio::awaitable<bool> wait_for_queries(std::string name, std::size_t n = 1,
                                                net::Clock::duration limit = WAIT_LIMIT);

 private:
  struct State;
  explicit DnsServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state);

  // Shared with the serving task, which may outlive the server by a turn of the io_context.
  std::shared_ptr<State> state_;
};

}  // namespace tavrik_wsbridge::checks
