#include "sys/systemd_notify.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

#include "log.hpp"
#include "sys/descriptor.hpp"

namespace tavrik_wsbridge::sys {
namespace {

std::string last_error() {
  return std::generic_category().message(errno);
}

}  // namespace

void notify_service_manager(std::string_view state) {
  const char* variable = std::getenv("NOTIFY_SOCKET");
  if (variable == nullptr || *variable == '\0') return;
  const std::string_view name(variable);
  const auto warn = [&](std::string_view why) {
    log::bridge().warn("cannot tell the service manager {:?} at NOTIFY_SOCKET={}: {}", state,
                       log::printable(name), why);
  };

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name is not NUL-terminated: its length is the address's; a path's NUL is
  // counted in, as the kernel accepts either way.
  const bool abstract = name.front() == '@';
  if ((name.front() != '/' && !abstract) || name.size() >= sizeof(address.sun_path)) {
    warn("not the path or abstract name of a unix socket");
    return;
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));

  const Descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    warn(last_error());
    return;
  }
  const auto sent = ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0) {
    warn(last_error());
  } else if (static_cast<std::size_t>(sent) != state.size()) {
    warn("the datagram was cut short");
  }
}

std::string reloading_notice() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto microseconds = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                            static_cast<std::uint64_t>(now.tv_nsec) / 1'000u;
  return fmt::format("RELOADING=1\nMONOTONIC_USEC={}", microseconds);
}

}  // namespace tavrik_wsbridge::sys
