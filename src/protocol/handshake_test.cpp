#include "protocol/handshake.hpp"

#include <boost/asio/ip/address.hpp>
#include <catch2/catch.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Failed checks show records as the JSON they write.
namespace Catch {
template <>
struct StringMaker<tavrik_wsbridge::protocol::ClientHello> {
  static std::string convert(const tavrik_wsbridge::protocol::ClientHello& hello) {
    return hello.to_json().value_or("<unwritable ClientHello>");
  }
};
template <>
struct StringMaker<tavrik_wsbridge::protocol::ServerHello> {
  static std::string convert(const tavrik_wsbridge::protocol::ServerHello& hello) {
    return hello.to_json().value_or("<unwritable ServerHello>");
  }
};
}  // namespace Catch

namespace tavrik_wsbridge::protocol {
namespace {

boost::asio::ip::address address(const char* text) {
  return boost::asio::ip::make_address(text);
}

// Writes, reads back and expects the very same record.
template <class Record>
void check_round_trip(const Record& record) {
  const auto text = record.to_json();
  REQUIRE(text);
  CAPTURE(*text);
  const auto back = Record::from_json(*text);
  REQUIRE(back);
  CHECK(*back == record);
}

// A refusal: the whole message, or for the reader's own wording only its start.
struct Refused {
  std::string_view message;
  bool whole = true;
};
Refused exactly(std::string_view message) {
  return {message, true};
}
Refused starting(std::string_view message) {
  return {message, false};
}

template <class Record>
struct Row {
  std::string_view text;
  std::variant<Record, Refused> expect;
};

template <class Record>
void check_rows(const std::vector<Row<Record>>& rows) {
  for (const auto& row : rows) {
    CAPTURE(row.text);
    const auto read = Record::from_json(row.text);
    if (const auto* record = std::get_if<Record>(&row.expect)) {
      REQUIRE(read);
      CHECK(*read == *record);
      check_round_trip(*read);
    } else {
      const Refused& refused = std::get<Refused>(row.expect);
      REQUIRE_FALSE(read);
      CHECK(read.error().cause() == nullptr);
      const std::string message = fmt::format("{:#}", read.error());
      if (refused.whole) {
        CHECK(message == refused.message);
      } else {
        CHECK_THAT(message, Catch::StartsWith(std::string(refused.message)));
      }
    }
  }
}

ClientHello client(std::string host, std::uint16_t login_port,
                   std::optional<std::uint16_t> world_port = std::nullopt) {
  return ClientHello{.host = std::move(host), .login_port = login_port, .world_port = world_port};
}

TEST_CASE("handshake::tests::client_hello_round_trips_with_optional_world_port") {
  const ClientHello hello{
      .v = 1, .host = "play.example.gg", .login_port = 9000, .world_port = std::nullopt};
  REQUIRE(hello.host.size() == 15);
  const auto text = hello.to_json();
  REQUIRE(text);
  CHECK(text->find("world_port") == std::string::npos);
  const auto back = ClientHello::from_json(*text);
  REQUIRE(back);
  CHECK(back->host == "play.example.gg");
  CHECK(back->login_port == 9000);
  CHECK_FALSE(back->world_port.has_value());
}

TEST_CASE("handshake::tests::client_hello_accepts_explicit_world_port") {
  const auto hello =
      ClientHello::from_json(R"({"v":1,"host":"x","login_port":9000,"world_port":9100})");
  REQUIRE(hello);
  CHECK(hello->world_port == std::optional<std::uint16_t>(9100));
}

TEST_CASE("handshake::tests::server_hello_ok_serializes_ip") {
  const auto text = ServerHello::success(address("1.2.3.4"), 9000, 9001).to_json();
  REQUIRE(text);
  CHECK(text->find(R"("ip":"1.2.3.4")") != std::string::npos);
  CHECK(text->find(R"("ok":true)") != std::string::npos);
  CHECK(text->find("error") == std::string::npos);
}

TEST_CASE("handshake::tests::server_hello_err_omits_ip") {
  const auto text = ServerHello::failure("DNS NXDOMAIN").to_json();
  REQUIRE(text);
  CHECK(text->find(R"("ip")") == std::string::npos);
  CHECK(text->find(R"("ok":false)") != std::string::npos);
  CHECK(text->find(R"("error":"DNS NXDOMAIN")") != std::string::npos);
}

TEST_CASE("handshake::tests::written_forms") {
  SECTION("exact text") {
    ServerHello full = ServerHello::success(address("10.0.0.1"), 1, 2);
    full.error = "both";
    const ClientHello extremes{.v = 4294967295, .host = "", .login_port = 65535, .world_port = 0};
    const ClientHello escaped = client("a\"b\\c\n\t\x01\x7f/\xc3\xa9", 1);
    const std::vector<std::pair<Result<std::string>, std::string_view>> cases{
        {client("x", 9000, 9100).to_json(),
         R"({"v":1,"host":"x","login_port":9000,"world_port":9100})"},
        {ServerHello::success(address("1.2.3.4"), 9000, 9001).to_json(),
         R"({"v":1,"ok":true,"ip":"1.2.3.4","login_port":9000,"world_port":9001})"},
        {ServerHello::failure("DNS NXDOMAIN").to_json(),
         R"({"v":1,"ok":false,"error":"DNS NXDOMAIN"})"},
        {full.to_json(),
         R"({"v":1,"ok":true,"ip":"10.0.0.1","login_port":1,"world_port":2,"error":"both"})"},
        {ServerHello{}.to_json(), R"({"v":1,"ok":false})"},
        {extremes.to_json(), R"({"v":4294967295,"host":"","login_port":65535,"world_port":0})"},
        {escaped.to_json(),
         "{\"v\":1,\"host\":\"a\\\"b\\\\c\\n\\t\\u0001\x7f/\xc3\xa9\",\"login_port\":1}"},
    };
    for (const auto& [written, expected] : cases) {
      REQUIRE(written);
      CHECK(*written == expected);
    }
    check_round_trip(full);
    check_round_trip(extremes);
    check_round_trip(escaped);
  }

  SECTION("IPv6 addresses in their compressed form, without scope") {
    const std::vector<std::pair<const char*, std::string_view>> cases{
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::", "::"},
        {"::FFFF:1.2.3.4", "::ffff:1.2.3.4"},
        // Only the first of two equally long zero runs is compressed; one zero group stays.
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
    };
    for (const auto& [given, expected] : cases) {
      CAPTURE(given);
      const ServerHello hello = ServerHello::success(address(given), 9000, 9001);
      CHECK(hello.ip == std::optional<std::string>(expected));
      check_round_trip(hello);
    }
    const boost::asio::ip::address_v6 scoped(address("fe80::1").to_v6().to_bytes(), 7);
    REQUIRE(scoped.to_string() != "fe80::1");
    CHECK(ServerHello::success(scoped, 1, 2).ip == std::optional<std::string>("fe80::1"));
  }

  SECTION("strings that are not UTF-8 are refused") {
    const auto written = client("\xff", 1).to_json();
    REQUIRE_FALSE(written);
    CHECK(fmt::format("{:#}", written.error()) == "field `host` is not valid UTF-8");
    CHECK_FALSE(ServerHello::failure("\xed\xa0\x80").to_json());  // an encoded surrogate
    CHECK_FALSE(ServerHello::failure("\xc0\xaf").to_json());      // an overlong '/'
  }
}

TEST_CASE("handshake::tests::reader_rules") {
  SECTION("ClientHello") {
    using R = Row<ClientHello>;
    check_rows(std::vector<R>{
        // Surroundings: whitespace yes, anything else no.
        {" \r\n\t{\"v\":1,\"host\":\"x\",\"login_port\":9000}\n ", client("x", 9000)},
        {R"({"v":1,"host":"x","login_port":9000} x)", exactly("trailing characters")},
        {R"({"v":1,"host":"x","login_port":9000}{})", exactly("trailing characters")},
        {R"({"v":1,"host":"x","login_port":9000},)", exactly("trailing characters")},
        {"", starting("incomplete JSON")},
        {R"({"v":1,"host":"x","login_port":9000)", starting("incomplete JSON")},
        {R"({"v":1,"host":"x",})", starting("syntax error")},
        {"{\"v\":1,\"host\":\"\xff\",\"login_port\":9000}", starting("syntax error")},
        // Unknown keys are skipped with whatever they hold, and may repeat.
        {R"({"extra":{"v":"no","host":[1,{"login_port":null}]},"v":1,"list":[[],{},"s",2.5,true],)"
         R"("host":"x","login_port":9000,"z":null,"z":-1e400})",
         client("x", 9000)},
        {R"({"x":1,"x":{},"v":1,"host":"h","login_port":1,"x":[]})", client("h", 1)},
        // Keys match exactly.
        {R"({"V":1,"host":"x","login_port":9000})", exactly("missing field `v`")},
        {R"({"v":1,"Host":7,"host":"y","login_port":1})", client("y", 1)},
        {R"({"v":1,"ho\u0073t":"x","login_port":1})", client("x", 1)},
        {R"({"v":1,"ho\u0073t":"x","host":"y","login_port":1})", exactly("duplicate field `host`")},
        // null is an absent optional, and a wrong type for a required field.
        {R"({"v":1,"host":"x","login_port":9000,"world_port":null})", client("x", 9000)},
        {R"({"v":1,"host":null,"login_port":9000})", starting("invalid type: null")},
        // Duplicates are refused at the second key, even after a null or before a bad value.
        {R"({"v":1,"host":"x","host":"y","login_port":9000})", exactly("duplicate field `host`")},
        {R"({"v":1,"host":"x","login_port":1,"world_port":null,"world_port":2})",
         exactly("duplicate field `world_port`")},
        {R"({"v":1,"v":)", exactly("duplicate field `v`")},
        // Required fields are checked in declaration order once the object ends.
        {R"({"v":1,"login_port":9000})", exactly("missing field `host`")},
        {R"({"login_port":9000,"host":"x"})", exactly("missing field `v`")},
        {R"({"v":1,"host":"x","world_port":9100})", exactly("missing field `login_port`")},
        {"{}", exactly("missing field `v`")},
        // The positional form.
        {R"([1,"x",9000])", client("x", 9000)},
        {R"( [1,"x",9000,9100] )", client("x", 9000, 9100)},
        {R"([1,"x",9000,null])", client("x", 9000)},
        {R"([1,"x"])", exactly("invalid length 2, expected struct ClientHello with 4 elements")},
        {"[]", exactly("invalid length 0, expected struct ClientHello with 4 elements")},
        {R"([1,"x",9000,9100,5])",
         exactly("invalid length 5, expected struct ClientHello with 4 elements")},
        {R"([1,"x",9000,null,{"a":[1]},[]])",
         exactly("invalid length 6, expected struct ClientHello with 4 elements")},
        {R"([1,null,9000])", starting("invalid type: null")},
        {R"([1,"x",[9000]])", starting("invalid type: sequence")},
        // Anything but an object or an array is not a record.
        {R"("x")", exactly(R"(invalid type: string "x", expected struct ClientHello)")},
        {"5", exactly("invalid type: integer `5`, expected struct ClientHello")},
        {"null", exactly("invalid type: null, expected struct ClientHello")},
        {" true ", exactly("invalid type: boolean `true`, expected struct ClientHello")},
        // Types and ranges.
        {R"({"v":1,"host":"x","login_port":"9000"})",
         starting(R"(invalid type: string "9000", expected u16)")},
        {R"({"v":1,"host":5,"login_port":9000})", starting("invalid type: integer `5`")},
        {R"({"v":true,"host":"x","login_port":9000})", starting("invalid type: boolean `true`")},
        {R"({"v":1,"host":{"a":1},"login_port":9000})", starting("invalid type: map")},
        {R"({"v":1,"host":"x","login_port":9000,"world_port":[]})",
         starting("invalid type: sequence")},
        {R"({"v":1,"host":"x","login_port":-1})", starting("invalid value: integer `-1`")},
        {R"({"v":1,"host":"x","login_port":65536})",
         starting("invalid value: integer `65536`, expected u16")},
        {R"({"v":1,"host":"x","login_port":1,"world_port":70000})",
         starting("invalid value: integer `70000`")},
        {R"({"v":1,"host":"x","login_port":65535,"world_port":0})", client("x", 65535, 0)},
        {R"({"v":4294967295,"host":"x","login_port":1})",
         ClientHello{.v = 4294967295, .host = "x", .login_port = 1, .world_port = std::nullopt}},
        {R"({"v":4294967296,"host":"x","login_port":1})",
         starting("invalid value: integer `4294967296`, expected u32")},
        {R"({"v":18446744073709551615,"host":"x","login_port":1})",
         starting("invalid value: integer `18446744073709551615`")},
        {R"({"v":-9223372036854775808,"host":"x","login_port":1})",
         starting("invalid value: integer `-9223372036854775808`")},
        {R"({"v":1,"host":"x","login_port":9000.0})", starting("invalid type: floating point")},
        {R"({"v":1e0,"host":"x","login_port":1})", starting("invalid type: floating point")},
        {R"({"v":1,"host":"x","login_port":1.5})", starting("invalid type: floating point")},
        // Escapes decode to the characters they stand for.
        {R"({"v":1,"host":"q\"b\\s\/n\nc\u0001e\u00e9\ud83d\ude00","login_port":1})",
         client("q\"b\\s/n\nc\x01"
                "e\xc3\xa9\xf0\x9f\x98\x80",
                1)},
        {"{\"v\":1,\"host\":\"\xc3\xa9\",\"login_port\":1}", client("\xc3\xa9", 1)},
        {R"({"v":1,"host":"a\u0000b","login_port":1})", client(std::string("a\0b", 3), 1)},
    });
  }

  SECTION("ServerHello") {
    using R = Row<ServerHello>;
    const ServerHello accepted = ServerHello::success(address("1.2.3.4"), 9000, 9001);
    check_rows(std::vector<R>{
        {R"({"v":1,"ok":true,"ip":"1.2.3.4","login_port":9000,"world_port":9001})", accepted},
        {R"({"error":"DNS NXDOMAIN","ok":false,"v":1,"ip":null,"note":{"a":[]}})",
         ServerHello::failure("DNS NXDOMAIN")},
        {R"({"v":1,"ok":false})", ServerHello{}},
        {R"({"v":1})", exactly("missing field `ok`")},
        {R"({"ok":true})", exactly("missing field `v`")},
        {R"({"v":1,"ok":null})", starting("invalid type: null, expected a boolean")},
        {R"({"v":1,"ok":1})", starting("invalid type: integer `1`")},
        {R"({"v":1,"ok":true,"ip":1234})", starting("invalid type: integer `1234`")},
        {R"({"v":1,"ok":true,"error":null,"error":"x"})", exactly("duplicate field `error`")},
        {R"({"v":1,"ok":true,"world_port":65536})", starting("invalid value: integer `65536`")},
        {R"([1,true,"1.2.3.4",9000,9001])", accepted},
        {R"([1,false,null,null,null,"DNS NXDOMAIN"])", ServerHello::failure("DNS NXDOMAIN")},
        {R"([1,false])", ServerHello{}},
        {"[1]", exactly("invalid length 1, expected struct ServerHello with 6 elements")},
        {R"([1,false,null,null,null,null,7])",
         exactly("invalid length 7, expected struct ServerHello with 6 elements")},
        {R"("x")", exactly(R"(invalid type: string "x", expected struct ServerHello)")},
        {R"({"v":1,"ok":false} ])", exactly("trailing characters")},
    });
  }

  SECTION("nesting deeper than the parser allows is refused even under unknown keys") {
    const std::string deep = R"({"v":1,"host":"x","login_port":1,"x":)" + std::string(40, '[') +
                             std::string(40, ']') + "}";
    const auto refused = ClientHello::from_json(deep);
    REQUIRE_FALSE(refused);
    CHECK(refused.error().message() == "too deep");
    const std::string shallow = R"({"v":1,"host":"x","login_port":1,"x":)" + std::string(20, '[') +
                                std::string(20, ']') + "}";
    CHECK(ClientHello::from_json(shallow) == client("x", 1));
  }

  SECTION("long escaped text, which the parser hands over in pieces") {
    std::string host;
    std::string escaped;
    for (int i = 0; i < 3000; ++i) {
      host += "a\"\n\xc3\xa9";
      escaped += R"(a\"\n\u00e9)";
    }
    const auto read =
        ClientHello::from_json(R"({"v":1,"host":")" + escaped + R"(","login_port":1})");
    REQUIRE(read);
    CHECK(read->host == host);
    check_round_trip(*read);
    const auto refused = ServerHello::from_json(R"({"v":1,"ok":")" + escaped + R"("})");
    REQUIRE_FALSE(refused);
    CHECK_THAT(refused.error().message(),
               Catch::StartsWith("invalid type: string \"a\\\"\\n\xc3\xa9"
                                 "a\\\""));
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::protocol
