// Telling the service manager how the bridge is doing (systemd's Type=notify): "READY=1" once
// it accepts connections, "RELOADING=1", "STOPPING=1", "STATUS=...". Written against the
// notify socket protocol rather than libsystemd's sd_notify: one datagram to the socket
// NOTIFY_SOCKET names, no library to link and ship for it, and nothing to do when the bridge
// runs outside systemd.
#pragma once

#include <string>
#include <string_view>

namespace tavrik_wsbridge::sys {

// Sends `state` (one or more "KEY=value" lines) to the service manager when NOTIFY_SOCKET
// names one: a path ("/run/systemd/notify") or, starting with '@', a name in the abstract
// namespace. Without NOTIFY_SOCKET it does nothing. A socket that cannot be reached is logged
// as a warning (the manager waiting for READY=1 would otherwise time the start out without a
// word from the bridge), never an error of the caller's.
void notify_service_manager(std::string_view state);

// "RELOADING=1" with the monotonic clock's time in microseconds ("MONOTONIC_USEC=..."), as the
// service manager wants it to tell this reload from an earlier one.
std::string reloading_notice();

}  // namespace tavrik_wsbridge::sys
