// The admin listener's request handling on arbitrary bytes: read as an admin connection reads
// them (Beast's request parser with the listener's limits, request after request while the
// answers keep the connection open, the bytes arriving in pieces of a size the first byte
// picks), each request answered by `answer` and `answer_health_only` over a small fixed table,
// each unreadable one by `admin_refusal`. It never crashes; every answer serializes and reads
// back as the same response, carries the listener's headers, has the status its method and
// path call for and the length of its body (HEAD: the length GET would send, no body), keeps
// the request's version and keep-alive, and the JSON endpoints' bodies are JSON.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/ops/admin.hpp"
#include "bridge/connection/route.hpp"

namespace {

using namespace tavrik_wsbridge::bridge;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "admin_request_fuzz: property broken: %s\n", what);
  std::abort();
}

// What a client sent, handed out in pieces of at most `piece` bytes, then the end of the
// stream.
class ClientBytes {
 public:
  ClientBytes(std::span<const std::uint8_t> bytes, std::size_t piece)
      : rest_(bytes), piece_(piece) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(rest_.data(), std::min(piece_, rest_.size())));
    rest_ = rest_.subspan(n);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::span<const std::uint8_t> rest_;
  std::size_t piece_;
};

// Where a response is written to.
struct Written {
  std::string bytes;

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    const std::size_t n = asio::buffer_size(buffers);
    const std::size_t at = bytes.size();
    bytes.resize(at + n);
    asio::buffer_copy(asio::buffer(bytes.data() + at, n), buffers);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }
};

// A bridge with two connections, one relaying and one still shaking hands, and a few figures;
// once serving, once draining.
struct Fixture {
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  std::shared_ptr<ConnectionTable> table = std::make_shared<ConnectionTable>();
  std::shared_ptr<DrainState> serving = std::make_shared<DrainState>();
  std::shared_ptr<DrainState> draining = std::make_shared<DrainState>();
  std::vector<ConnectionTable::Entry> entries;

  Fixture() {
    const Peer client(asio::ip::make_address("192.0.2.7"), 50000, Transport::ws);
    const Route route{"ace.example.org", 9000, 9001, asio::ip::make_address("198.51.100.2")};
    const Peer secure(asio::ip::make_address("2001:db8::7"), 50001, Transport::wss);
    entries.push_back(table->open(client));
    entries.back().routed(route, 40000);
    entries.back().traffic().relayed(Direction::to_server, 120);
    entries.push_back(table->open(secure));
    metrics->accepted(secure);
    metrics->accepted(client);
    metrics->routed(client, route, 40000);
    metrics->refused(client, Refusal::bad_json, tavrik_wsbridge::Error("missing field `host`"));
    metrics->took(Step::handshake, std::chrono::milliseconds(3));
    draining->start();
  }

  [[nodiscard]] Admin admin(bool drained) const {
    return Admin{metrics, table, drained ? draining : serving};
  }
};

const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

bool has(const AdminResponse& response, std::string_view name, std::string_view value) {
  const auto field = response.find(name);
  return field != response.end() && field->value() == value;
}

// Serializes a response and reads it back; the copy must match field for field.
void check_wire_form(const AdminResponse& response, bool head) {
  Written written;
  AdminResponse copy = response;
  error_code ec;
  http::write(written, copy, ec);
  require(!ec, "a response serializes");
  http::response_parser<http::string_body> parser;
  parser.skip(head);
  parser.body_limit(boost::none);
  ClientBytes wire(
      {reinterpret_cast<const std::uint8_t*>(written.bytes.data()), written.bytes.size()},
      written.bytes.size());
  boost::beast::flat_buffer buffer;
  http::read(wire, buffer, parser, ec);
  require(!ec, "a serialized response reads back");
  require(buffer.size() == 0, "nothing after the response");
  const auto& read = parser.get();
  require(read.result() == response.result(), "status survives");
  require(read.body() == response.body(), "body survives");
  require(read.keep_alive() == response.keep_alive(), "keep-alive survives");
}

void check_common(const AdminResponse& response, const AdminRequest& request, bool head) {
  require(response.version() == request.version(), "version of the request");
  require(has(response, "Server", "tavrik-wsbridge"), "Server header");
  require(has(response, "Cache-Control", "no-store"), "Cache-Control header");
  require(has(response, "X-Content-Type-Options", "nosniff"), "nosniff header");
  require(response.find(http::field::content_type) != response.end(), "Content-Type header");
  const auto length = response.payload_size();
  if (head) {
    require(response.body().empty(), "HEAD has no body");
    require(response.find(http::field::content_length) != response.end(), "HEAD has a length");
  } else {
    require(length && *length == response.body().size(), "length of the body");
  }
  check_wire_form(response, head);
}

// Checks both answers to `request`; whether the connection stays open.
bool check_answer(const AdminRequest& request, bool drained) {
  const Admin admin = fixture().admin(drained);
  const AdminResponse response = answer(request, admin);
  const bool get = request.method() == http::verb::get;
  const bool head = request.method() == http::verb::head;
  check_common(response, request, head);
  require(response.keep_alive() == request.keep_alive(), "keep-alive as asked");

  std::string_view path = request.target();
  path = path.substr(0, path.find('?'));
  http::status expected = http::status::not_found;
  if (!get && !head) {
    expected = http::status::method_not_allowed;
    require(has(response, "Allow", "GET, HEAD"), "405 says what is allowed");
  } else if (path == "/metrics" || path == "/healthz" || path == "/connections" ||
             path == "/api/stats" || path == "/" || path == "/index.html") {
    expected = http::status::ok;
  } else if (path == "/readyz") {
    expected = drained ? http::status::service_unavailable : http::status::ok;
  }
  require(response.result() == expected, "status of the method and path");
  if (get && (path == "/connections" || path == "/api/stats")) {
    error_code ec;
    const auto value = boost::json::parse(response.body(), ec);
    require(!ec && value.is_object(), "the JSON endpoints answer a JSON object");
  }
  if (get && path == "/healthz") require(response.body() == "ok\n", "healthz body");

  // HEAD announces the length GET sends (the figures' endpoints change between two calls).
  if ((get || head) && path != "/metrics" && path != "/api/stats") {
    AdminRequest other = request;
    other.method(get ? http::verb::head : http::verb::get);
    const AdminResponse twin = answer(other, admin);
    require(twin.result() == response.result(), "HEAD and GET share a status");
    const auto& with_body = get ? response : twin;
    const auto& without = get ? twin : response;
    const auto announced = without.find(http::field::content_length);
    require(
        announced != without.end() && announced->value() == std::to_string(with_body.body().size()),
        "HEAD's length is GET's body");
  }

  const AdminResponse busy = answer_health_only(request, admin);
  check_common(busy, request, head);
  if (path == "/healthz" || path == "/readyz") {
    require(busy.result() == response.result(), "health and readiness as ever");
  } else {
    require(busy.result() == http::status::service_unavailable, "anything else is busy");
    require(has(busy, "Retry-After", "1"), "busy says when to retry");
    require(!busy.keep_alive(), "busy closes");
  }
  return response.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte: how the bytes arrive (pieces of 1 to 128 bytes, or all at once) and
  // whether the bridge drains.
  const std::size_t piece = (data[0] & 0x7F) == 0 ? size : (data[0] & 0x7F);
  const bool drained = (data[0] & 0x80) != 0;
  ClientBytes client({data + 1, size - 1}, piece);

  boost::beast::flat_buffer buffer;
  // A connection's requests in turn, as long as the answers keep it open.
  for (int requests = 0; requests < 64; ++requests) {
    AdminRequestParser parser;
    limit_admin_request(parser);
    error_code ec;
    http::read(client, buffer, parser, ec);
    if (ec) {
      const auto refusal = admin_refusal(ec);
      if (ec == http::error::header_limit) {
        require(refusal && refusal->result() == http::status::request_header_fields_too_large,
                "431 for a header over the limit");
      } else if (ec == http::error::body_limit) {
        require(refusal && refusal->result() == http::status::payload_too_large,
                "413 for a body over the limit");
      } else if (ec == asio::error::eof || ec == http::error::end_of_stream ||
                 ec == http::error::partial_message) {
        require(!refusal, "no answer to a client that stopped sending");
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
        require(refusal && refusal->result() == http::status::bad_request,
                "400 for what is no request");
      }
      if (refusal) {
        AdminRequest closing;
        closing.version(11);
        closing.keep_alive(false);
        check_common(*refusal, closing, false);
        require(!refusal->keep_alive(), "a refusal closes");
      }
      break;
    }
    const AdminRequest request = parser.release();
    require(request.body().size() <= MAX_ADMIN_REQUEST_BYTES, "body within the limit");
    if (!check_answer(request, drained)) break;
  }
  return 0;
}
