#include "net/datagram_batch.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tavrik_wsbridge::net {

DatagramBatch::DatagramBatch() {
  for (std::size_t i = 0; i < SLOTS; ++i) {
    vectors_[i].iov_base = slots_[i].bytes.data() + HEADROOM;
    vectors_[i].iov_len = DATAGRAM_ROOM;
  }
}

std::size_t DatagramBatch::receive(int socket, boost::system::error_code& ec) {
  ec.clear();
  for (std::size_t i = 0; i < SLOTS; ++i) {
    msghdr& header = headers_[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &sources_[i];
    header.msg_namelen = sizeof(sockaddr_storage);
    header.msg_iov = &vectors_[i];
    header.msg_iovlen = 1;
    headers_[i].msg_len = 0;
  }
  // MSG_TRUNC: each msg_len is then the datagram's own length, even for one cut to its slot.
  for (;;) {
    const int got = ::recvmmsg(socket, headers_.data(), SLOTS, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

std::size_t DatagramBatch::size(std::size_t i) const noexcept {
  return headers_[i].msg_len;
}

std::span<std::uint8_t> DatagramBatch::datagram(std::size_t i) noexcept {
  return {slots_[i].bytes.data() + HEADROOM, std::min<std::size_t>(size(i), DATAGRAM_ROOM)};
}

std::span<std::uint8_t> DatagramBatch::with_headroom(std::size_t i) noexcept {
  return {slots_[i].bytes.data(), HEADROOM + datagram(i).size()};
}

boost::asio::ip::udp::endpoint DatagramBatch::source(std::size_t i) const noexcept {
  boost::asio::ip::udp::endpoint endpoint;
  const auto length = headers_[i].msg_hdr.msg_namelen;
  if (length <= endpoint.capacity()) {
    std::memcpy(endpoint.data(), &sources_[i], length);
    endpoint.resize(length);
  }
  return endpoint;
}

std::size_t send_datagrams(int socket, std::span<const OutgoingDatagram> datagrams,
                           boost::system::error_code& ec) {
  ec.clear();
  const std::size_t count = std::min(datagrams.size(), DatagramBatch::SLOTS);
  std::array<mmsghdr, DatagramBatch::SLOTS> headers{};
  std::array<iovec, DatagramBatch::SLOTS> vectors{};
  for (std::size_t i = 0; i < count; ++i) {
    const OutgoingDatagram& datagram = datagrams[i];
    vectors[i].iov_base = const_cast<void*>(datagram.data);
    vectors[i].iov_len = datagram.size;
    msghdr& header = headers[i].msg_hdr;
    header.msg_name = const_cast<sockaddr*>(datagram.to->data());
    header.msg_namelen = static_cast<socklen_t>(datagram.to->size());
    header.msg_iov = &vectors[i];
    header.msg_iovlen = 1;
  }
  for (;;) {
    const int sent = ::sendmmsg(socket, headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = boost::asio::error::would_block;
    } else {
      ec.assign(errno, boost::system::system_category());
    }
    return 0;
  }
}

DatagramBatch& thread_datagram_batch() {
  // Allocated on a thread's first use: threads that relay nothing carry none.
  thread_local const std::unique_ptr<DatagramBatch> batch = std::make_unique<DatagramBatch>();
  return *batch;
}

}  // namespace tavrik_wsbridge::net
