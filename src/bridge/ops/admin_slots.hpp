// Who the admin listener serves when many connect at once. Health and readiness must stay
// answerable whatever else reaches the admin port, so a newcomer is never simply turned away:
// it takes a free place among the fully served connections, or the place of one waiting idle
// between requests (the one idle longest), or else a short place that answers health and
// readiness only. Each client address (IPv6 by its group) holds a bounded number of full
// places. Used on the admin listener's one executor only; not thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "bridge/admission/limits.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

struct AdminLimits {
  // Connections served fully at once, and of them from one client address.
  std::size_t connections = 32;
  std::size_t per_address = 8;
  // Connections beyond those, each answered one health or readiness request; the oldest makes
  // way for a newcomer past this many.
  std::size_t health_only = 64;
  // A request, from its first byte to its last.
  net::Clock::duration read_timeout = std::chrono::seconds(10);
  // Between the answer to one request and the first byte of the next.
  net::Clock::duration idle_timeout = std::chrono::seconds(5);
  // A health-only connection's one request, from accept.
  net::Clock::duration health_only_timeout = std::chrono::seconds(2);
  // A connection's whole life, however busy.
  net::Clock::duration lifetime = std::chrono::seconds(30);
  unsigned ipv6_prefix = DEFAULT_IPV6_CLIENT_PREFIX;
};

class AdminSlots : public std::enable_shared_from_this<AdminSlots> {
 public:
  enum class Service {
    full,         // every endpoint, keep-alive
    health_only,  // /healthz and /readyz; anything else 503; one request
  };

  struct Entry;

  // One connection's place, held while it is served.
  class Slot {
   public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

    [[nodiscard]] Service service() const noexcept;
    // Waiting between requests: another connection may take this place (`evict` is called).
    void idle(bool waiting, net::Clock::time_point now = net::Clock::now());

   private:
    friend class AdminSlots;
    Slot(std::shared_ptr<AdminSlots> owner, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), entry_(std::move(entry)) {}
    std::shared_ptr<AdminSlots> owner_;
    std::shared_ptr<Entry> entry_;
  };

  explicit AdminSlots(AdminLimits limits) : limits_(limits) {}
  AdminSlots(const AdminSlots&) = delete;
  AdminSlots& operator=(const AdminSlots&) = delete;

  // Made shared: each Slot keeps its AdminSlots.
  // A place for a connection just accepted from `client`. When it takes the place of another
  // connection, that one's `evict` is called first, once, and its place no longer counts.
  [[nodiscard]] Slot admit(const boost::asio::ip::address& client, std::function<void()> evict);

  [[nodiscard]] std::size_t full() const noexcept { return full_.size(); }
  [[nodiscard]] std::size_t health_only() const noexcept { return health_only_.size(); }
  [[nodiscard]] const AdminLimits& limits() const noexcept { return limits_; }

 private:
  using Entries = std::vector<std::shared_ptr<Entry>>;
  void leave(const std::shared_ptr<Entry>& entry);
  void evict(Entries& from, Entries::iterator which);
  [[nodiscard]] std::size_t count_from(const boost::asio::ip::address& group) const;

  AdminLimits limits_;
  Entries full_;
  Entries health_only_;
};

}  // namespace tavrik_wsbridge::bridge
