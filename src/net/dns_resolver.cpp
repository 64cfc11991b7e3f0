#include "net/dns_resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "log.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::net {
namespace {

namespace asio = boost::asio;
using Addresses = std::vector<asio::ip::address>;
using Strand = asio::strand<asio::any_io_executor>;
// How a lookup's outcome reaches its caller, wherever the caller runs.
using Delivery = std::move_only_function<void(Result<Addresses>)>;

constexpr std::string_view TIMED_OUT = "timed out";
constexpr std::string_view TOO_MANY = "too many lookups in flight";

// c-ares asks each server twice, waiting twice as long the second time; the first wait is sized
// so that the whole round (1 + 2 waits per server) ends with the lookup's own time limit, and
// c-ares lets go of a query its caller gave up on about when the caller did.
constexpr int TRIES = 2;
constexpr int WAITS_PER_SERVER = 3;

Result<void> init_library() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) return error::fail("initialise c-ares: {}", ares_strerror(status));
  return {};
}

Error error_of_status(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      // The platform resolver's text, so that a refusal reads the same whichever resolver ran.
      return net::error_of(asio::error::host_not_found);
    case ARES_ETIMEOUT:
      return Error(std::string(TIMED_OUT));
    default:
      return Error(ares_strerror(status));
  }
}

Addresses addresses_of(const ares_addrinfo& info) {
  Addresses addresses;
  for (const ares_addrinfo_node* node = info.nodes; node != nullptr; node = node->ai_next) {
    if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in v4{};
      std::memcpy(&v4, node->ai_addr, sizeof v4);
      asio::ip::address_v4::bytes_type bytes{};
      std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, node->ai_addr, sizeof v6);
      asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v6(bytes, v6.sin6_scope_id));
    }
  }
  return addresses;
}

// How many name servers the system configures: c-ares' wait per try depends on it.
Result<std::size_t> system_server_count() {
  ares_channel probe = nullptr;
  if (const int status = ares_init(&probe); status != ARES_SUCCESS) {
    return error::fail("read the system's DNS settings: {}", ares_strerror(status));
  }
  ares_addr_port_node* servers = nullptr;
  const int status = ares_get_servers_ports(probe, &servers);
  std::size_t count = 0;
  for (const auto* server = servers; server != nullptr; server = server->next) ++count;
  ares_free_data(servers);
  ares_destroy(probe);
  if (status != ARES_SUCCESS) {
    return error::fail("read the system's DNS servers: {}", ares_strerror(status));
  }
  return std::max<std::size_t>(count, 1);
}

// One lookup, shared by c-ares' callback, its deadline and its caller's cancellation; touched
// only on the channel's strand.
class Lookup {
 public:
  Lookup(std::string host, const Strand& strand) : host_(std::move(host)), deadline_(strand) {}

  [[nodiscard]] const std::string& host() const { return host_; }

  // Hands `deliver` the first outcome settled, or "timed out" once `limit` has passed. The
  // deadline's wait owns the caller's completion: when the io_context goes away with the wait
  // pending, the caller's coroutine goes with it, whatever c-ares still holds.
  static void await_outcome(const std::shared_ptr<Lookup>& self, net::Clock::duration limit,
                            Delivery deliver) {
    self->deadline_.expires_after(limit);
    self->deadline_.async_wait(
        [self, deliver = std::move(deliver)](const boost::system::error_code& /*ec*/) mutable {
          // Expired, or cancelled by settle(): either way the outcome is decided now.
          self->answered_ = true;
          Result<Addresses> outcome = self->outcome_
                                          ? std::move(*self->outcome_)
                                          : Result<Addresses>(error::fail(std::string(TIMED_OUT)));
          self->outcome_.reset();
          deliver(std::move(outcome));
        });
  }

  // The first outcome wins; a later one (c-ares', after the deadline or a cancellation) is
  // dropped.
  void settle(Result<Addresses> outcome) {
    if (answered_ || outcome_) return;
    outcome_.emplace(std::move(outcome));
    deadline_.cancel();
  }

 private:
  std::string host_;
  net::Timer deadline_;
  std::optional<Result<Addresses>> outcome_;
  bool answered_ = false;
};

// A c-ares channel driven by the io_context. c-ares 1.18 is not thread-safe per channel: every
// call into it, and so every callback out of it, happens on `strand_`.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(const asio::any_io_executor& executor, DnsOptions options)
      : strand_(asio::make_strand(executor)), options_(std::move(options)), timer_(strand_) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ~Channel() {
    // Ends every pending query (their callbacks see ARES_EDESTRUCTION) and closes the sockets,
    // telling on_socket_state first.
    if (channel_ != nullptr) ares_destroy(channel_);
    for (auto& [fd, watch] : watches_) watch->detach();
  }

  // `servers`: how many name servers the channel will ask.
  Result<void> open(std::size_t servers) {
    const auto waits = static_cast<std::chrono::milliseconds::rep>(servers * WAITS_PER_SERVER);
    const auto per_try = std::clamp<std::chrono::milliseconds::rep>(
        options_.timeout.count() / waits, 1, std::numeric_limits<int>::max());
    char lookups[] = "fb";  // /etc/hosts, then DNS: the system resolver's order
    ares_options options{};
    options.timeout = static_cast<int>(per_try);
    options.tries = TRIES;
    options.lookups = lookups;
    options.sock_state_cb = &Channel::on_socket_state;
    options.sock_state_cb_data = this;
    const int mask =
        ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB;
    ares_channel channel = nullptr;
    if (const int status = ares_init_options(&channel, &options, mask); status != ARES_SUCCESS) {
      return error::fail("initialise c-ares: {}", ares_strerror(status));
    }
    channel_ = channel;
    if (options_.servers.empty()) return {};
    std::vector<ares_addr_port_node> nodes(options_.servers.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto& server = options_.servers[i];
      auto& node = nodes[i];
      node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      node.udp_port = node.tcp_port = server.port();
      if (server.address().is_v4()) {
        node.family = AF_INET;
        const auto bytes = server.address().to_v4().to_bytes();
        std::memcpy(&node.addr.addr4, bytes.data(), bytes.size());
      } else {
        node.family = AF_INET6;
        const auto bytes = server.address().to_v6().to_bytes();
        std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
      }
    }
    if (const int status = ares_set_servers_ports(channel_, nodes.data()); status != ARES_SUCCESS) {
      return error::fail("set the DNS servers: {}", ares_strerror(status));
    }
    return {};
  }

  [[nodiscard]] const Strand& strand() const { return strand_; }

  // On the strand.
  void start(const std::shared_ptr<Lookup>& lookup, Delivery deliver, std::uint16_t port) {
    Lookup::await_outcome(lookup, options_.timeout, std::move(deliver));
    if (in_flight_ >= options_.max_in_flight) {
      lookup->settle(error::fail(std::string(TOO_MANY)));
      return;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    ++in_flight_;
    // c-ares holds the query until it calls on_done, which it does exactly once: with the
    // answer, or at the latest from ares_destroy.
    auto query = std::make_unique<Query>(Query{this, lookup});
    ares_getaddrinfo(channel_, lookup->host().c_str(), service.c_str(), &hints, &Channel::on_done,
                     query.release());
    schedule_timeouts();
  }

 private:
  // One of c-ares' sockets, watched for it by the io_context but never closed by Asio: the
  // descriptor is released before c-ares closes the socket.
  struct Watch {
    explicit Watch(const Strand& strand) : descriptor(strand) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { detach(); }

    // Ends the pending waits (they see operation_aborted) and hands the socket back.
    void detach() {
      open = false;
      if (descriptor.is_open()) (void)descriptor.release();
    }

    asio::posix::stream_descriptor descriptor;
    // False once c-ares has said it closes the socket: the number may soon name another one.
    bool open = true;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
  };

  struct Query {
    Channel* channel;
    std::shared_ptr<Lookup> lookup;
  };

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Channel*>(data)->watch(fd, readable != 0, writable != 0);
  }

  static void on_done(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    const std::unique_ptr<Query> query(static_cast<Query*>(arg));
    const std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> owned(result,
                                                                             &ares_freeaddrinfo);
    --query->channel->in_flight_;
    if (status == ARES_SUCCESS && result != nullptr) {
      query->lookup->settle(addresses_of(*result));
      return;
    }
    auto error = error_of_status(status);
    if (status != ARES_ENOTFOUND && status != ARES_ENODATA) {
      // A server that keeps silent shows here, also when its caller stopped waiting long ago.
      log::bridge().debug("dns: lookup of {} ended: {}", log::printable(query->lookup->host()),
                          error);
    }
    query->lookup->settle(std::unexpected(std::move(error)));
  }

  void watch(ares_socket_t fd, bool readable, bool writable) {
    if (!readable && !writable) {
      forget(fd);
      return;
    }
    auto& entry = watches_[fd];
    if (!entry) {
      auto watch = std::make_shared<Watch>(strand_);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) {
        // Unwatched, the socket's queries end by c-ares' own timeouts.
        log::bridge().warn("dns: cannot watch socket {}: {}", fd, ec.message());
        watches_.erase(fd);
        return;
      }
      entry = std::move(watch);
    }
    entry->want_read = readable;
    entry->want_write = writable;
    arm(entry);
  }

  void forget(ares_socket_t fd) {
    const auto found = watches_.find(fd);
    if (found == watches_.end()) return;
    const auto watch = std::move(found->second);
    watches_.erase(found);
    watch->detach();
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    using Wait = asio::posix::descriptor_base::wait_type;
    const auto wait_for = [&](Wait type) {
      watch->descriptor.async_wait(
          type, [self = weak_from_this(), watch, type](const boost::system::error_code& ec) {
            (type == Wait::wait_read ? watch->reading : watch->writing) = false;
            if (ec || !watch->open) return;
            const auto channel = self.lock();
            if (!channel) return;
            const ares_socket_t fd = watch->descriptor.native_handle();
            channel->process(type == Wait::wait_read ? fd : ARES_SOCKET_BAD,
                             type == Wait::wait_write ? fd : ARES_SOCKET_BAD);
            if (watch->open) channel->arm(watch);
          });
    };
    if (watch->want_read && !watch->reading) {
      watch->reading = true;
      wait_for(Wait::wait_read);
    }
    if (watch->want_write && !watch->writing) {
      watch->writing = true;
      wait_for(Wait::wait_write);
    }
  }

  void process(ares_socket_t readable, ares_socket_t writable) {
    ares_process_fd(channel_, readable, writable);
    schedule_timeouts();
  }

  // c-ares' retries and time limits happen only when it is called: the timer calls it when
  // the next one is due.
  void schedule_timeouts() {
    timeval next{};
    if (ares_timeout(channel_, nullptr, &next) == nullptr) {
      timer_.cancel();  // no query pending
      return;
    }
    timer_.expires_after(std::chrono::seconds(next.tv_sec) +
                         std::chrono::microseconds(next.tv_usec));
    timer_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (const auto channel = self.lock()) channel->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
  }

  Strand strand_;
  DnsOptions options_;
  ares_channel channel_ = nullptr;
  net::Timer timer_;
  std::unordered_map<ares_socket_t, std::shared_ptr<Watch>> watches_;
  // Queries c-ares holds, whether or not their callers still wait.
  std::size_t in_flight_ = 0;
};

// The caller's completion as a plain function: posted to the caller's executor, never run
// inside a c-ares callback, and the caller's io_context kept busy until then.
template <class Handler>
Delivery delivery_to(Handler handler, const asio::any_io_executor& fallback) {
  auto work = asio::make_work_guard(asio::get_associated_executor(handler, fallback));
  return [handler = std::move(handler), work = std::move(work)](Result<Addresses> outcome) mutable {
    asio::post(work.get_executor(),
               [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                 // The operation is over: its cancellation handler must not outlive it.
                 asio::get_associated_cancellation_slot(handler).clear();
                 std::move(handler)(std::move(outcome));
               });
    work.reset();
  };
}

// The caller's cancellation ends its lookup at once. The query itself runs on in c-ares, which
// cannot drop a single one, and keeps its place in flight until c-ares is done with it.
class CancelLookup {
 public:
  CancelLookup(Strand strand, std::weak_ptr<Lookup> lookup)
      : strand_(std::move(strand)), lookup_(std::move(lookup)) {}

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    asio::post(strand_, [lookup = lookup_] {
      if (const auto live = lookup.lock()) {
        live->settle(std::unexpected(net::error_of(asio::error::operation_aborted)));
      }
    });
  }

 private:
  Strand strand_;
  std::weak_ptr<Lookup> lookup_;
};

// Starts a lookup on the channel's strand. The channel is held weakly: a caller's coroutine,
// suspended here with its frames, must not keep the channel, and through it the lookup that
// holds the coroutine, alive.
struct InitiateLookup {
  template <class Handler>
  void operator()(Handler&& handler, const std::weak_ptr<Channel>& weak, std::string host,
                  std::uint16_t port) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    const auto channel = weak.lock();
    if (!channel) {
      // Only a resolver destroyed during its own lookup() gets here.
      auto deliver = delivery_to(std::forward<Handler>(handler), asio::system_executor());
      deliver(error::fail("the resolver is closed"));
      return;
    }
    auto lookup = std::make_shared<Lookup>(std::move(host), channel->strand());
    if (slot.is_connected()) {
      slot.template emplace<CancelLookup>(channel->strand(), std::weak_ptr<Lookup>(lookup));
    }
    auto deliver =
        delivery_to(std::forward<Handler>(handler), channel->strand().get_inner_executor());
    asio::post(channel->strand(), [channel, lookup, deliver = std::move(deliver), port]() mutable {
      channel->start(lookup, std::move(deliver), port);
    });
  }
};

template <class Token>
auto async_lookup(const std::weak_ptr<Channel>& channel, std::string host, std::uint16_t port,
                  Token&& token) {
  return asio::async_initiate<Token, void(Result<Addresses>)>(InitiateLookup{}, token, channel,
                                                              std::move(host), port);
}

class DnsResolver final : public Resolver {
 public:
  explicit DnsResolver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  ~DnsResolver() override {
    // The channel goes on its strand, like every other touch of c-ares; during the io_context's
    // shutdown the strand drops the handler, and the channel goes at once.
    const Strand strand = channel_->strand();
    asio::post(strand, [channel = std::move(channel_)]() mutable { channel.reset(); });
  }

  asio::awaitable<Result<Addresses>> lookup(std::string host, std::uint16_t port) override {
    // c-ares reads a C string: a NUL would have it look up the name before it.
    if (host.find('\0') != std::string::npos) {
      co_return std::unexpected(net::error_of(asio::error::host_not_found));
    }
    // A caller cancelled already gets no query (Asio would throw at the co_await below).
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(net::error_of(asio::error::operation_aborted));
    }
    const std::weak_ptr<Channel> channel = channel_;
    auto [addresses] = co_await async_lookup(channel, std::move(host), port, net::as_result);
    co_return std::move(addresses);
  }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace

Result<std::shared_ptr<Resolver>> make_dns_resolver(asio::any_io_executor executor,
                                                    DnsOptions options) {
  if (options.timeout <= std::chrono::milliseconds::zero()) {
    return error::fail("DNS lookup timeout must be positive (got {} ms)", options.timeout.count());
  }
  if (options.max_in_flight == 0) return error::fail("DNS lookups in flight must be at least 1");
  if (auto ready = init_library(); !ready) return std::unexpected(std::move(ready.error()));
  std::size_t servers = options.servers.size();
  if (servers == 0) {
    auto counted = system_server_count();
    if (!counted) return std::unexpected(std::move(counted.error()));
    servers = *counted;
  }
  auto channel = std::make_shared<Channel>(executor, std::move(options));
  if (auto opened = channel->open(servers); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return std::make_shared<DnsResolver>(std::move(channel));
}

}  // namespace tavrik_wsbridge::net
