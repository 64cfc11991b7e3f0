// What an accept loop does after a failed accept, for every listener of the bridge.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

namespace tavrik_wsbridge::net {

// How long a loop waits after an accept failed for want of descriptors or memory.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

// Whether an accept failed for want of descriptors or memory: the next one fails the same way
// at once until one is freed.
bool is_resource_exhaustion(const boost::system::error_code& ec);

// Waits ACCEPT_BACKOFF after such a failure, and not at all after any other: retrying at once
// would spin a core and write the loop's warning many thousand times a second.
boost::asio::awaitable<void> back_off_after(const boost::system::error_code& accept_ec);

// Whether the calling coroutine has been asked to stop.
boost::asio::awaitable<bool> cancelled();

}  // namespace tavrik_wsbridge::net
