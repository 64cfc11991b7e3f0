#include "bridge/connection/udp_side.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "log.hpp"
#include "net/address.hpp"
#include "protocol/frame.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;
using udp = asio::ip::udp;

Result<RelaySocket> bind_relay_socket(const asio::any_io_executor& executor, const Route& route) {
  auto socket = std::make_shared<net::UdpSocket>(executor);
  const udp::endpoint any(route.ip.is_v6() ? udp::endpoint(udp::v6(), 0)
                                           : udp::endpoint(udp::v4(), 0));
  boost::system::error_code ec;
  socket->open(any.protocol(), ec);
  if (!ec) socket->bind(any, ec);
  if (ec) return std::unexpected(net::error_of(ec));
  return socket;
}

bool SendBatch::flush() {
  while (sent_ < items_.size() && !failed_) {
    std::array<net::OutgoingDatagram, net::DatagramBatch::SLOTS> out;
    const std::size_t count = std::min(items_.size() - sent_, out.size());
    const auto* bytes = static_cast<const std::uint8_t*>(buffer_.data().data());
    for (std::size_t i = 0; i < count; ++i) {
      const Item& item = items_[sent_ + i];
      out[i] = {bytes + item.offset, item.size, item.to};
    }
    boost::system::error_code ec;
    const std::size_t left =
        net::send_datagrams(socket_->native_handle(), std::span(out.data(), count), ec);
    for (std::size_t i = 0; i < left; ++i) {
      guard_.sent_to_server(out[i].size);
      log::bridge().trace("[{}] ws→udp {} bytes → {}", guard_.peer().text, out[i].size, *out[i].to);
    }
    sent_ += left;
    if (ec == asio::error::would_block) return false;
    if (ec) {
      failed_ = net::error_of(ec).context(
          fmt::format("[{}] udp send_to {}", guard_.peer().text, *out[left].to));
    }
  }
  // The buffer is the reader's, who may be reading into it right now: it clears it.
  items_.clear();
  sent_ = 0;
  return true;
}

bool SendBatch::before_wait() {
  if (!flush()) wait_for_room();
  return !failed_;
}

void SendBatch::wait_for_room() {
  if (waiting_) return;
  waiting_ = true;
  socket_->async_wait(udp::socket::wait_write,
                      [self = weak_from_this()](boost::system::error_code ec) {
                        const auto batch = self.lock();
                        if (!batch || !batch->relaying_) return;
                        batch->waiting_ = false;
                        if (ec) return;
                        if (!batch->flush()) {
                          batch->wait_for_room();
                        } else if (batch->failed_ && batch->wake_) {
                          // The transport is waiting for the client: end its read now.
                          batch->wake_(batch->wake_context_);
                        }
                      });
}

Error SendBatch::wait_failed(const boost::system::error_code& ec) const {
  return net::error_of(ec).context(fmt::format("[{}] udp send_to {}", guard_.peer().text,
                                               guard_.server(guard_.route().login_port)));
}

void SendBatch::compact() {
  items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(sent_));
  sent_ = 0;
  if (items_.empty()) {
    buffer_.clear();
    if (buffer_.capacity() > RETAINED_BYTES) buffer_.shrink_to_fit();
    return;
  }
  // Each datagram's payload follows its message's port.
  const std::uint32_t first = items_.front().offset - protocol::PORT_BYTES;
  if (first == 0) return;
  buffer_.consume(first);
  for (Item& item : items_) item.offset -= first;
}

void SendBatch::finish() {
  if (!failed_) flush();
  relaying_ = false;
  wake_ = nullptr;
}

Result<std::size_t> Receiver::take() {
  boost::system::error_code ec;
  const std::size_t count = net::thread_datagram_batch().receive(socket_->native_handle(), ec);
  if (ec) return std::unexpected(net::error_of(ec));
  drained_ = count < net::DatagramBatch::SLOTS;
  return count;
}

}  // namespace tavrik_wsbridge::bridge
