#include "sys/systemd_notify.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <catch2/catch.hpp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "log.hpp"
#include "temp_dir.hpp"

namespace tavrik_wsbridge::sys {
namespace {

using Catch::Matchers::Contains;

// Sets NOTIFY_SOCKET (or unsets it, for nullopt) and puts back what it held.
class NotifySocketVariable {
 public:
  explicit NotifySocketVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("NOTIFY_SOCKET")) old_ = old;
    if (value) {
      ::setenv("NOTIFY_SOCKET", value->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  NotifySocketVariable(const NotifySocketVariable&) = delete;
  NotifySocketVariable& operator=(const NotifySocketVariable&) = delete;
  ~NotifySocketVariable() {
    if (old_) {
      ::setenv("NOTIFY_SOCKET", old_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A bound unix datagram socket playing the service manager: at a path, or at an abstract name
// (given with its leading '@').
class Manager {
 public:
  explicit Manager(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    REQUIRE(fd_ >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    REQUIRE(name.size() < sizeof(address.sun_path));
    std::memcpy(address.sun_path, name.data(), name.size());
    const bool abstract = name.front() == '@';
    if (abstract) address.sun_path[0] = '\0';
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    REQUIRE(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0);
  }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager() { ::close(fd_); }

  // What is queued, without waiting: a datagram sent over a unix socket is queued before the
  // send returns.
  std::vector<std::string> received() const {
    std::vector<std::string> all;
    std::array<char, 512> buffer{};
    for (;;) {
      const auto n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) return all;
      all.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

TEST_CASE("bridge::tests::notify_service_manager_sends_the_state_to_notify_socket") {
  log::init_for_checks();
  const checks::TempDir dir;
  std::random_device random;
  const std::string socket_path = (dir.path() / "notify").string();
  const std::string abstract_name = fmt::format("@tavrik-notify-check-{}-{}", ::getpid(), random());
  const Manager at_path(socket_path);
  const Manager at_abstract_name(abstract_name);

  struct Case {
    std::string socket;
    std::string state;
    const Manager* manager;
  };
  for (const Case& c : std::vector<Case>{
           {socket_path, "READY=1", &at_path},
           {socket_path, "STOPPING=1\nSTATUS=draining 3 connections", &at_path},
           {abstract_name, "READY=1", &at_abstract_name},
       }) {
    INFO(c.socket);
    const NotifySocketVariable variable(c.socket);
    notify_service_manager(c.state);
    CHECK(c.manager->received() == std::vector<std::string>{c.state});
  }
  CHECK_THAT(log::capture::peek(), !Contains("cannot tell the service manager"));
}

// systemd 253's reload protocol wants the monotonic clock with RELOADING=1, to tell this
// reload's READY=1 from an earlier one's.
TEST_CASE("bridge::tests::reloading_notice_carries_the_monotonic_clock") {
  const auto microseconds_now = [] {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1'000u;
  };
  const auto before = microseconds_now();
  const std::string notice = reloading_notice();
  const auto after = microseconds_now();
  const std::string_view prefix = "RELOADING=1\nMONOTONIC_USEC=";
  REQUIRE(notice.starts_with(prefix));
  const std::string digits = notice.substr(prefix.size());
  REQUIRE_FALSE(digits.empty());
  CHECK(digits.find_first_not_of("0123456789") == std::string::npos);
  const auto stamp = std::stoull(digits);
  CHECK(stamp >= before);
  CHECK(stamp <= after);
}

TEST_CASE("bridge::tests::notify_service_manager_without_a_manager") {
  log::init_for_checks();
  const checks::TempDir dir;
  const std::string nowhere = (dir.path() / "nobody-listens").string();
  struct Case {
    std::optional<std::string> socket;
    // The warning, or empty when nothing may be logged.
    std::string warning;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, ""},
           {"", ""},
           {nowhere, fmt::format("cannot tell the service manager \"READY=1\" at NOTIFY_SOCKET={}: "
                                 "No such file or directory",
                                 nowhere)},
           {"relative/notify",
            "cannot tell the service manager \"READY=1\" at NOTIFY_SOCKET=relative/notify: not "
            "the path or abstract name of a unix socket"},
           {"/" + std::string(200, 'x'), "not the path or abstract name of a unix socket"},
           {"vsock:2:1234",
            "at NOTIFY_SOCKET=vsock:2:1234: not the path or abstract name of a unix socket"},
       }) {
    INFO(c.socket.value_or("(unset)"));
    const auto before = log::capture::peek().size();
    const NotifySocketVariable variable(c.socket);
    notify_service_manager("READY=1");
    const std::string logged = log::capture::peek().substr(before);
    if (c.warning.empty()) {
      CHECK(logged.empty());
    } else {
      CHECK_THAT(logged, Contains(c.warning));
    }
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::sys
