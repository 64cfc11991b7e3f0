// Receiving every datagram a UDP socket holds with one system call (recvmmsg), into slots
// with room in front of each datagram for what a relay puts before it (a frame's headers), so
// that a datagram and its headers leave as one piece without another copy.
#pragma once

#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrik_wsbridge::net {

class DatagramBatch {
 public:
  // Datagrams taken per call at most: enough that a busy socket is emptied in a few calls,
  // few enough that one batch stays small (one per thread).
  static constexpr std::size_t SLOTS = 16;
  // Bytes in front of each datagram for headers.
  static constexpr std::size_t HEADROOM = 8;
  // Bytes of a datagram a slot holds: a larger one is cut to this, its size still known.
  static constexpr std::size_t DATAGRAM_ROOM = 4096;

  DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Receives what `socket` (a native UDP descriptor) holds, up to SLOTS datagrams, without
  // waiting: their number, 0 when it holds none, or the error.
  std::size_t receive(int socket, boost::system::error_code& ec);

  // The size the `i`th datagram of the last receive was sent with, which is over
  // DATAGRAM_ROOM when it was cut.
  [[nodiscard]] std::size_t size(std::size_t i) const noexcept;
  // The bytes of the `i`th datagram the slot holds (all of them unless it was cut), and the
  // same with the room in front of them.
  [[nodiscard]] std::span<std::uint8_t> datagram(std::size_t i) noexcept;
  [[nodiscard]] std::span<std::uint8_t> with_headroom(std::size_t i) noexcept;
  [[nodiscard]] boost::asio::ip::udp::endpoint source(std::size_t i) const noexcept;

 private:
  struct Slot {
    std::array<std::uint8_t, HEADROOM + DATAGRAM_ROOM> bytes;
  };
  std::array<Slot, SLOTS> slots_;
  std::array<mmsghdr, SLOTS> headers_{};
  std::array<iovec, SLOTS> vectors_{};
  std::array<sockaddr_storage, SLOTS> sources_{};
};

// A datagram to send: its bytes and where to.
struct OutgoingDatagram {
  const void* data;
  std::size_t size;
  const boost::asio::ip::udp::endpoint* to;
};

// Sends the first of `datagrams` (up to DatagramBatch::SLOTS) with one system call (sendmmsg),
// without waiting: how many left, 0 with `ec` would_block when the socket has no room, or the
// error. A datagram either leaves whole or not at all.
std::size_t send_datagrams(int socket, std::span<const OutgoingDatagram> datagrams,
                           boost::system::error_code& ec);

// The calling thread's batch. A relay takes datagrams out of it before it next waits: no
// other connection of the thread can reach it in between.
DatagramBatch& thread_datagram_batch();

}  // namespace tavrik_wsbridge::net
