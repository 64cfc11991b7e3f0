#include "net/proxy_header_reader.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <cstdint>
#include <span>

namespace tavrik_wsbridge::net {

namespace {

Error read_error(const boost::system::error_code& ec) {
  return error_of(ec).context("read the PROXY header");
}

}  // namespace

asio::awaitable<Result<protocol::ProxyHeader>> read_proxy_header(TcpSocket& socket) {
  // Bytes already taken off the socket, all of them the header's.
  std::array<std::uint8_t, protocol::MAX_PROXY_HEADER_BYTES> header{};
  std::size_t consumed = 0;
  while (true) {
    auto [wait_ec] = co_await socket.async_wait(TcpSocket::wait_read, as_result);
    if (wait_ec) co_return std::unexpected(read_error(wait_ec));

    // A look at what has arrived, left in the socket: only the parser knows where the header
    // ends, and the bytes after it are not ours to take.
    boost::system::error_code ec;
    const auto room = asio::buffer(header.data() + consumed, header.size() - consumed);
    const std::size_t seen = socket.receive(room, TcpSocket::message_peek, ec);
    // A socket the caller put in non-blocking mode may have nothing to give after all.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) {
      co_return error::fail(consumed == 0 ? "connection closed before the PROXY header"
                                          : "connection closed inside the PROXY header");
    }
    if (ec) co_return std::unexpected(read_error(ec));

    const auto parsed = protocol::parse_proxy_header(std::span(header.data(), consumed + seen));
    if (!parsed) co_return std::unexpected(parsed.error());
    // Complete: take exactly the rest of the header. Incomplete: every byte seen belongs to
    // it; taking them makes the next wait last until new bytes arrive instead of waking at
    // once for the ones already queued.
    const std::size_t take = *parsed ? (*parsed)->length - consumed : seen;
    auto [read_ec, read] =
        co_await asio::async_read(socket, asio::buffer(header.data() + consumed, take), as_result);
    if (read_ec) co_return std::unexpected(read_error(read_ec));
    consumed += read;
    if (*parsed) co_return **parsed;
    // The parser asks for more only below the longest header, which the buffer holds.
    if (consumed == header.size()) co_return error::fail("PROXY header does not fit its buffer");
  }
}

}  // namespace tavrik_wsbridge::net
