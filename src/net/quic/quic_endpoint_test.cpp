#include "net/quic/quic_endpoint.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <catch2/catch.hpp>
#include <cstdint>
#include <vector>

#include "net/async.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"

namespace tavrik_wsbridge::net::quic {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// A listener on loopback with a certificate of a check's own authority, accepting nothing
// (no packet here starts a connection).
struct EndpointFixture {
  checks::TempDir dir;
  checks::TestAuthority authority{dir, "quic"};
  asio::io_context io;
  std::unique_ptr<QuicEndpoint> endpoint;
  udp::socket client{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  EndpointFixture() {
    const auto leaf = authority.issue("server", {"127.0.0.1"});
    auto credentials =
        QuicCredentials::load(leaf.certificate_file.string(), leaf.key_file.string());
    REQUIRE(credentials);
    auto opened =
        QuicEndpoint::open(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                           EndpointOptions{}, *credentials, nullptr);
    REQUIRE(opened);
    endpoint = std::move(*opened);
    endpoint->start();
  }

  // The next datagram the client gets, running the listener until it comes (at most 10 s).
  std::vector<std::uint8_t> next_reply() {
    std::vector<std::uint8_t> reply(2048);
    std::size_t size = 0;
    bool got = false;
    client.async_receive(asio::buffer(reply), [&](boost::system::error_code ec, std::size_t n) {
      REQUIRE_FALSE(ec);
      size = n;
      got = true;
    });
    io.restart();
    io.run_for(std::chrono::seconds(10));
    REQUIRE(got);
    reply.resize(size);
    return reply;
  }

  void send(const std::vector<std::uint8_t>& packet) {
    client.send_to(asio::buffer(packet), endpoint->local_endpoint());
  }
};

// A short-header packet for connection id `id`, `size` bytes in all.
std::vector<std::uint8_t> short_header_packet(std::uint8_t id_fill, std::size_t size) {
  std::vector<std::uint8_t> packet(size, 0x5a);
  packet[0] = 0x40;  // short header, fixed bit set
  for (std::size_t i = 0; i < 18; ++i) packet[1 + i] = static_cast<std::uint8_t>(id_fill + i);
  return packet;
}

}  // namespace

TEST_CASE(
    "net::quic::tests::a_packet_for_a_connection_that_is_gone_is_answered_with_a_stateless_reset") {
  EndpointFixture fixture;
  // Too small to answer with a smaller reset: ignored. The next one is answered, so the first
  // reply seen belongs to it.
  fixture.send(short_header_packet(0x10, 22));
  fixture.send(short_header_packet(0x20, 60));
  const auto reply = fixture.next_reply();

  // Smaller than what caused it, so two endpoints cannot keep resetting each other; a short
  // header; and ending with the token the connection id was given when it was issued.
  CHECK(reply.size() < 60);
  CHECK(reply.size() >= 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN);
  CHECK((reply[0] & 0xc0) == 0x40);
  ngtcp2_cid cid;
  const auto packet = short_header_packet(0x20, 60);
  ngtcp2_cid_init(&cid, packet.data() + 1, 18);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  const auto secret = fixture.endpoint->secret();
  REQUIRE(ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret.data(), secret.size(),
                                                       &cid) == 0);
  CHECK(std::equal(token.begin(), token.end(), reply.end() - token.size()));
  CHECK(fixture.endpoint->counts().stateless_resets_sent == 1);
  CHECK(fixture.endpoint->connections() == 0);
}

TEST_CASE("net::quic::tests::an_unknown_version_is_answered_with_the_versions_the_bridge_speaks") {
  EndpointFixture fixture;
  // A long header of version 0x1a2a3a4a (reserved for exactly this), padded as an Initial is.
  std::vector<std::uint8_t> packet(1200, 0);
  const std::vector<std::uint8_t> head = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4,
                                          5,    6,    7,    8,    4,    9, 9, 9, 9};
  std::copy(head.begin(), head.end(), packet.begin());
  fixture.send(packet);
  const auto reply = fixture.next_reply();

  // Version 0 marks version negotiation; the ids are swapped back; QUIC v1 is offered.
  REQUIRE(reply.size() >= 7 + 4 + 8 + 4);
  CHECK((reply[0] & 0x80) == 0x80);
  CHECK(std::equal(reply.begin() + 1, reply.begin() + 5, std::array<std::uint8_t, 4>{}.begin()));
  CHECK(reply[5] == 4);
  CHECK(std::equal(reply.begin() + 6, reply.begin() + 10, head.begin() + 15));
  CHECK(reply[10] == 8);
  CHECK(std::equal(reply.begin() + 11, reply.begin() + 19, head.begin() + 6));
  bool offers_v1 = false;
  for (std::size_t at = 19; at + 4 <= reply.size(); at += 4) {
    offers_v1 = offers_v1 ||
                (reply[at] == 0 && reply[at + 1] == 0 && reply[at + 2] == 0 && reply[at + 3] == 1);
  }
  CHECK(offers_v1);
  CHECK(fixture.endpoint->connections() == 0);
}

}  // namespace tavrik_wsbridge::net::quic
