#include "net/accept.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/async.hpp"

namespace tavrik_wsbridge::net {

namespace asio = boost::asio;

bool is_resource_exhaustion(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||                         // EMFILE
         ec == boost::system::errc::too_many_files_open_in_system ||  // ENFILE
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

asio::awaitable<void> back_off_after(const boost::system::error_code& accept_ec) {
  if (!is_resource_exhaustion(accept_ec)) co_return;
  Timer pause(co_await asio::this_coro::executor, ACCEPT_BACKOFF);
  co_await pause.async_wait(as_result);
}

asio::awaitable<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() !=
      asio::cancellation_type::none;
}

}  // namespace tavrik_wsbridge::net
