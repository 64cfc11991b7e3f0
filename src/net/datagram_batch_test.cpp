#include "net/datagram_batch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <catch2/catch.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavrik_wsbridge::net {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

udp::socket bound(asio::io_context& io, const char* address) {
  return udp::socket(io, udp::endpoint(asio::ip::make_address(address), 0));
}

}  // namespace

TEST_CASE("net::tests::datagram_batch_takes_what_a_socket_holds") {
  asio::io_context io;
  auto receiver = bound(io, "127.0.0.1");
  auto one = bound(io, "127.0.0.1");
  auto two = bound(io, "127.0.0.2");
  const auto to = receiver.local_endpoint();
  // 20 datagrams from two sources, each of its own size; the 18th and 19th larger than a
  // slot, by one byte and by more.
  const std::map<std::size_t, std::size_t> large = {{17, DatagramBatch::DATAGRAM_ROOM + 1},
                                                    {18, 5000}};
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 20; ++i) {
    const std::size_t size = large.contains(i) ? large.at(i) : i * 7;
    sizes.push_back(size);
    const std::vector<std::uint8_t> payload(size, static_cast<std::uint8_t>(i));
    (i % 2 ? two : one).send_to(asio::buffer(payload), to);
  }

  DatagramBatch& batch = thread_datagram_batch();
  boost::system::error_code ec;
  std::size_t taken = 0;
  for (const std::size_t expected : {DatagramBatch::SLOTS, std::size_t{4}, std::size_t{0}}) {
    const std::size_t count = batch.receive(receiver.native_handle(), ec);
    REQUIRE_FALSE(ec);
    REQUIRE(count == expected);
    for (std::size_t i = 0; i < count; ++i, ++taken) {
      CAPTURE(taken);
      const auto datagram = batch.datagram(i);
      // A datagram larger than a slot is cut to it, and its size is still the one it was sent
      // with, so it is seen as too large rather than relayed cut short.
      CHECK(batch.size(i) == sizes[taken]);
      CHECK(datagram.size() == std::min<std::size_t>(sizes[taken], DatagramBatch::DATAGRAM_ROOM));
      CHECK((datagram.empty() || datagram.front() == taken));
      CHECK(batch.source(i) == (taken % 2 ? two : one).local_endpoint());
      const auto slot = batch.with_headroom(i);
      CHECK(slot.data() + DatagramBatch::HEADROOM == datagram.data());
      CHECK(slot.size() == DatagramBatch::HEADROOM + datagram.size());
    }
  }
  CHECK(taken == 20);
}

TEST_CASE("net::tests::send_datagrams_sends_several_with_one_call") {
  asio::io_context io;
  auto sender = bound(io, "127.0.0.1");
  auto login = bound(io, "127.0.0.1");
  auto world = bound(io, "127.0.0.1");
  const auto login_at = login.local_endpoint(), world_at = world.local_endpoint();
  const std::string a = "first", b = "", c = std::string(4096, 'c');
  const std::vector<OutgoingDatagram> out = {{a.data(), a.size(), &login_at},
                                             {b.data(), b.size(), &world_at},
                                             {c.data(), c.size(), &login_at}};
  boost::system::error_code ec;
  CHECK(send_datagrams(sender.native_handle(), out, ec) == 3);
  CHECK_FALSE(ec);

  std::string received(8192, '\0');
  udp::endpoint from;
  CHECK(login.receive_from(asio::buffer(received), from) == a.size());
  CHECK(received.substr(0, a.size()) == a);
  CHECK(from == sender.local_endpoint());
  CHECK(world.receive_from(asio::buffer(received), from) == 0);
  CHECK(login.receive_from(asio::buffer(received), from) == c.size());

  // A descriptor that is not a socket: the error, nothing sent or taken.
  CHECK(send_datagrams(-1, out, ec) == 0);
  CHECK(ec == boost::system::errc::bad_file_descriptor);
  CHECK(thread_datagram_batch().receive(-1, ec) == 0);
  CHECK(ec == boost::system::errc::bad_file_descriptor);
}

}  // namespace tavrik_wsbridge::net
