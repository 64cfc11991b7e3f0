// A small fixture for driving a bridge by hand: bounded reads of WebSocket messages and of
// datagrams, and UDP sockets that play ACE ports, so each check sees exactly what crosses
// the wire.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "protocol/handshake.hpp"
#include "shim/client.hpp"
#include "waits.hpp"

namespace tavrik_wsbridge::bridge_fixture {

using namespace std::chrono_literals;

// One read from a WebSocket: a message, or the error that ended the stream.
struct Message {
  boost::system::error_code ec;
  bool text = false;
  std::string data;
  // Set when ec says the peer closed with a close frame.
  boost::beast::websocket::close_reason reason;

  [[nodiscard]] bool closed_by_peer() const;
  [[nodiscard]] bool ended() const { return static_cast<bool>(ec); }
};

// The next message, or nullopt when none came within `limit`.
boost::asio::awaitable<std::optional<Message>> next_message(
    shim::WsClient& ws, std::chrono::steady_clock::duration limit = checks::WAIT_LIMIT);

struct Datagram {
  boost::asio::ip::udp::endpoint source;
  std::vector<std::uint8_t> bytes;
};

// The next datagram on `socket`, or nullopt when none came within `limit`.
boost::asio::awaitable<std::optional<Datagram>> next_datagram(
    net::UdpSocket& socket, std::chrono::steady_clock::duration limit = checks::WAIT_LIMIT);

// A UDP socket bound to ip:0.
boost::asio::awaitable<Result<net::UdpSocket>> bind_udp(std::string_view ip = "127.0.0.1");

std::uint16_t port_of(const net::UdpSocket& socket);

// Connects to the bridge and sends `first` as the first message (text or binary).
boost::asio::awaitable<Result<shim::WsClient>> connect_and_send(
    boost::asio::ip::tcp::endpoint bridge, std::string_view first, bool text = true);

// A wss:// connection to the bridge at `bridge`, its certificate verified against `ca_file` as
// the address it was reached at.
boost::asio::awaitable<Result<shim::WsClient>> dial_wss(boost::asio::ip::tcp::endpoint bridge,
                                                        const std::filesystem::path& ca_file);

std::vector<std::uint8_t> bytes_of(std::string_view text);

// True when no datagram waits on `socket`. A datagram sent on loopback is queued at once, so
// once the sender is done this tells whether it sent anything.
bool nothing_queued(net::UdpSocket& socket);

// How often `needle` stands in `haystack` (a log, say).
std::size_t occurrences(std::string_view haystack, std::string_view needle);

// The bridge's peer for this client, the client's own address, and as logs show it: "[a:p]".
boost::asio::ip::tcp::endpoint endpoint_of(const shim::WsClient& ws);

// A client's address as the bridge's log lines show it ("127.0.0.1:5", "[::1]:5").
std::string peer_text(const boost::asio::ip::tcp::endpoint& endpoint);
std::string peer_of(const shim::WsClient& ws);

// Whether this thread's log capture holds `text` now.
bool log_contains(std::string_view text);

// Waits until `events` has seen the end of the connection of the client at `client` (logged
// before it is reported).
boost::asio::awaitable<bool> connection_ended(checks::RecordingEvents& events,
                                              const boost::asio::ip::tcp::endpoint& client);

// Greets the bridge: the refusal's error, or nullopt when the route was accepted. Fatal
// assertions when no reply comes or it is malformed.
boost::asio::awaitable<std::optional<std::string>> greet_for_refusal(
    shim::WsClient& ws, const protocol::ClientHello& hello);

// Reads the refusing reply and the close that must follow it; returns the reply's error.
// Fatal assertions when either is missing or malformed.
boost::asio::awaitable<std::string> expect_refusal(shim::WsClient& ws);

// A frame for port with payload, or a fatal assertion.
std::vector<std::uint8_t> make_frame(std::uint16_t port, std::span<const std::uint8_t> payload);

}  // namespace tavrik_wsbridge::bridge_fixture
