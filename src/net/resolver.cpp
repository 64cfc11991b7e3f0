/*
 * Implements the lookup interface with Asio's resolver, run on the executor of the coroutine that
 * awaits it. A failed lookup comes back as an error value.
 */
#include "net/resolver.hpp"

#include <boost/asio/this_coro.hpp>

#include "net/async.hpp"

namespace tavrik_wsbridge::net {
namespace {

namespace asio = boost::asio;

class SystemResolver final : public Resolver {
 public:
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string host,
                                                                 std::uint16_t port) override {
    UdpResolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), as_result);
    if (ec) co_return std::unexpected(error_of(ec));
    std::vector<asio::ip::address> addresses;
    addresses.reserve(results.size());
    // Each entry is an endpoint; its port is dropped and the order kept, with no filtering by
    // address family.
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
    co_return addresses;
  }
};

}  // namespace

std::shared_ptr<Resolver> system_resolver() {
  return std::make_shared<SystemResolver>();
}

}  // namespace tavrik_wsbridge::net
