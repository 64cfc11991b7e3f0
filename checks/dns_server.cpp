/*
 * Answers DNS queries over UDP on a loopback port from a fixed zone. A detached task receives one
 * datagram at a time, parses it, counts it under its name, wakes the waiters and then replies,
 * unless the zone lists the name as silent. The DnsServer object and the task share one State, so
 * the counts can be read while the task runs, and closing the socket is what ends it.
 */
#include "dns_server.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "net/async.hpp"

namespace tavrik_wsbridge::checks {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The id, the flags and four counts, two bytes each.
constexpr std::size_t HEADER_SIZE = 12;
constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_AAAA = 28;
constexpr std::uint16_t CLASS_IN = 1;
constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;
constexpr std::uint16_t FLAG_RECURSION_DESIRED = 0x0100;
constexpr std::uint16_t RCODE_NXDOMAIN = 3;
// The answers' name: a pointer to the question's, which starts right after the header.
constexpr std::uint16_t NAME_OF_QUESTION = 0xC000 | HEADER_SIZE;

// Valid only as long as the datagram it was parsed from, since the question is a view into those
// bytes.
struct Query {
  std::uint16_t id = 0;
  bool recursion_desired = false;
  // Lower case, labels joined by dots.
  std::string name;
  std::uint16_t type = 0;
  // QNAME, QTYPE and QCLASS as they came, for the reply to echo.
  std::span<const std::uint8_t> question;
};

// DNS numbers are big-endian: bytes 0x01 0x00 read as 256. The caller makes sure that at + 1 is
// inside the span.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// A standard query with one question, or nullopt.
std::optional<Query> parse_query(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < HEADER_SIZE) return std::nullopt;
  const std::uint16_t flags = read16(datagram, 2);
  // The opcode is bits 11 to 14. Flags of 0x0100 give opcode 0, a standard query, with recursion
  // desired.
  const unsigned opcode = (flags >> 11) & 0xF;
  // Offset 4 holds the question count; the parsing and the reply's fixed layout both rely on
  // exactly one.
  if ((flags & FLAG_RESPONSE) != 0 || opcode != 0 || read16(datagram, 4) != 1) {
    return std::nullopt;
  }
  Query query;
  query.id = read16(datagram, 0);
  query.recursion_desired = (flags & FLAG_RECURSION_DESIRED) != 0;
  std::size_t at = HEADER_SIZE;
  // Each label is a length byte and its characters, and a zero length ends the name. The bytes 3
  // "Foo" 4 "test" 0 become "foo.test" and move the offset from 12 to 22.
  for (;;) {
    if (at >= datagram.size()) return std::nullopt;
    const std::size_t length = datagram[at++];
    if (length == 0) break;
    // Labels are at most 63 bytes; a length above that is a compression pointer, which a
    // question has no earlier name to point to.
    if (length > 63 || at + length > datagram.size()) return std::nullopt;
    if (!query.name.empty()) query.name += '.';
    for (std::size_t i = 0; i < length; ++i) {
      const auto c = static_cast<char>(datagram[at + i]);
      // Clients may send any mix of cases; lowering ASCII letters gives one spelling for the zone
      // lookup and the counts.
      query.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    at += length;
  }
  // Type and class need four more bytes after the name.
  if (at + 4 > datagram.size()) return std::nullopt;
  query.type = read16(datagram, at);
  at += 4;
  // For "foo.test" this is 14 bytes: 10 of name, 2 of type and 2 of class.
  query.question = datagram.subspan(HEADER_SIZE, at - HEADER_SIZE);
  return query;
}

// An unknown name gets NXDOMAIN, while a known name without an address of the asked type gets a
// success reply with no answers. A client can thus tell a missing name from one that has, say,
// only IPv4.
std::vector<std::uint8_t> reply_to(const Query& query, const DnsZone& zone) {
  const auto found = zone.names.find(query.name);
  std::vector<asio::ip::address> answers;
  if (found != zone.names.end()) {
    for (const auto& address : found->second) {
      if ((query.type == TYPE_A && address.is_v4()) ||
          (query.type == TYPE_AAAA && address.is_v6())) {
        answers.push_back(address);
      }
    }
  }
  std::vector<std::uint8_t> reply;
  put16(reply, query.id);
  // With recursion desired, a known name gives 0x8500 and an unknown one 0x8503.
  put16(reply, FLAG_RESPONSE | FLAG_AUTHORITATIVE |
                   (query.recursion_desired ? FLAG_RECURSION_DESIRED : 0) |
                   (found == zone.names.end() ? RCODE_NXDOMAIN : 0));
  // The four counts in header order: one question, the answers, then no authority and no
  // additional records.
  put16(reply, 1);
  put16(reply, static_cast<std::uint16_t>(answers.size()));
  put16(reply, 0);
  put16(reply, 0);
  reply.insert(reply.end(), query.question.begin(), query.question.end());
  // After the name pointer come type, class, a TTL in two halves, the data length and the address.
  // An A record takes 16 bytes, an AAAA record 28.
  for (const auto& address : answers) {
    put16(reply, NAME_OF_QUESTION);
    put16(reply, address.is_v4() ? TYPE_A : TYPE_AAAA);
    put16(reply, CLASS_IN);
    put16(reply, 0);  // TTL: 60 s
    put16(reply, 60);
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      put16(reply, static_cast<std::uint16_t>(bytes.size()));
      reply.insert(reply.end(), bytes.begin(), bytes.end());
    } else {
      const auto bytes = address.to_v6().to_bytes();
      put16(reply, static_cast<std::uint16_t>(bytes.size()));
      reply.insert(reply.end(), bytes.begin(), bytes.end());
    }
  }
  return reply;
}

}  // namespace

struct DnsServer::State {
  State(const asio::any_io_executor& executor, DnsZone zone)
      : socket(executor), zone(std::move(zone)), arrived(executor) {}

  net::UdpSocket socket;
  DnsZone zone;
  // Keyed by the lower-case name whatever the query type, so asking for both A and AAAA counts
  // twice.
  std::map<std::string, std::size_t, std::less<>> queries;
  Signal arrived;
};

Result<std::unique_ptr<DnsServer>> DnsServer::start(asio::any_io_executor executor, DnsZone zone) {
  auto state = std::make_shared<State>(executor, std::move(zone));
  boost::system::error_code ec;
  // The socket is bound before the task is spawned, so the endpoint is known as soon as start
  // returns. Port 0 lets the system pick a free one; a failed open skips the bind and keeps its
  // error.
  state->socket.open(udp::v4(), ec);
  if (!ec) state->socket.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) return std::unexpected(net::error_of(ec).context("bind the DNS server"));
  asio::co_spawn(executor, serve(state), asio::detached);
  return std::unique_ptr<DnsServer>(new DnsServer(std::move(state)));
}

DnsServer::~DnsServer() {
  // Ends the serving task at its next wait.
  boost::system::error_code ignored;
  // A pending receive is cancelled; the task holds its own share of the state, so it can finish
  // after this object is gone.
  state_->socket.close(ignored);
}

udp::endpoint DnsServer::endpoint() const {
  boost::system::error_code ignored;
  return state_->socket.local_endpoint(ignored);
}

// The name has to be lower case without a trailing dot, as the parser stores it; a name never
// asked for gives 0.
std::size_t DnsServer::queries(const std::string& name) const {
  const auto found = state_->queries.find(name);
  return found == state_->queries.end() ? 0 : found->second;
}

asio::awaitable<bool> DnsServer::wait_for_queries(std::string name, std::size_t n,
                                                  net::Clock::duration limit) {
  const auto state = state_;
  // Captures the state and the name by value, so the predicate does not depend on this object. The
  // name must have an entry, so even an n of 0 waits for a first query.
  const std::function<bool()> enough = [state, name = std::move(name), n] {
    const auto found = state->queries.find(name);
    return found != state->queries.end() && found->second >= n;
  };
  co_return co_await state->arrived.wait_until(enough, limit);
}

asio::awaitable<void> DnsServer::serve(std::shared_ptr<State> state) {
  std::array<std::uint8_t, 1500> buffer{};
  for (;;) {
    udp::endpoint peer;
    auto [ec, size] =
        co_await state->socket.async_receive_from(asio::buffer(buffer), peer, net::as_result);
    // Closed, or failing: either way the checks see no more answers.
    if (ec || !state->socket.is_open()) co_return;
    const auto query = parse_query(std::span<const std::uint8_t>(buffer.data(), size));
    // Malformed datagrams are dropped without a reply or a count.
    if (!query) continue;
    // Counted before the silent check, so a check can wait for a query that never gets an answer.
    ++state->queries[query->name];
    state->arrived.notify();
    if (state->zone.silent.contains(query->name)) continue;
    const auto reply = reply_to(*query, state->zone);
    // The result is not looked at: a failed send loses one reply, and the loop goes on. The reply
    // stays alive in the coroutine until the send completes.
    co_await state->socket.async_send_to(asio::buffer(reply), peer, net::as_result);
  }
}

}  // namespace tavrik_wsbridge::checks
