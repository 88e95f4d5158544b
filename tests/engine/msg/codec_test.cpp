/*
 * Pins the wire format of messages held in memory: exact bytes out of Pack, and the same values
 * back from ReadMsg, ReadMsgInto or DecodeBody. A frame is one type byte, an eight-byte length and
 * a JSON body. The golden table fixes member order, omitted defaults and escaping, while the later
 * tests cover lenient name matching, refused values and damaged frames. Expected frames are built
 * by a separate helper, so a mistake in Pack cannot hide in its own output.
 */
#include "engine/msg/codec.h"

#include <gtest/gtest.h>

#include "engine/io/stream.h"

namespace kyr::engine::msg {
namespace {

using namespace std::string_literals;

// A frame as the peer sees it: type byte, eight length bytes, body.
std::string frameOf(char type, const std::string& body) {
  std::string head(1, type);
  // Most significant byte first: a body of 300 bytes (0x012C) gives six zero bytes, then 0x01 and
  // 0x2C.
  for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((body.size() >> shift) & 0xFF));
  return head + body;
}

// The span only views the string's storage, so s must outlive every use of the result.
std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s)); }

TEST(MsgPack, EmptyMessagesAreElevenBytes) {
  // The s suffix keeps the embedded zero bytes; a plain C string would end at the first one. The
  // size is 1 type byte + 8 length bytes + 2 for "{}".
  EXPECT_EQ(Pack(Ping{}).value(), "h\0\0\0\0\0\0\0\x02{}"s);
  EXPECT_EQ(Pack(ReqWorkConn{}).value(), "r\0\0\0\0\0\0\0\x02{}"s);
}

// One message with its expected encoding. The name also becomes the test's suffix, so it has to be
// unique and made of characters that are valid in a test name.
struct GoldenCase {
  std::string name;
  Message message;
  char type;
  std::string body;
};

std::vector<GoldenCase> goldenCases() {
  Login login{.Version = "0.45.0", .Os = "linux", .Arch = "amd64", .PrivilegeKey = "abc",
              .Timestamp = 1700000000, .Metas = {{"zeta", "<z&>"}, {"Alpha", "a"}, {"alpha", "b"}}, .PoolCount = 1};
  NewProxy base{.ProxyName = "web", .UseEncryption = true, .UseCompression = true, .Group = "g",
                .GroupKey = "k", .Metas = {{"m", "1"}}};
  // Each call fills its own copy of base, so fields set for one proxy type do not leak into the
  // next case.
  auto proxy = [&](std::string type, auto&& fill) {
    NewProxy p = base;
    p.ProxyType = std::move(type);
    fill(p);
    return p;
  };
  return {
      {"Login", login, 'o',
       R"({"version":"0.45.0","os":"linux","arch":"amd64","privilege_key":"abc","timestamp":1700000000,)"
       R"("metas":{"Alpha":"a","alpha":"b","zeta":"\u003cz\u0026\u003e"},"pool_count":1})"},
      {"LoginNoHostnameNoRunId", Login{.Version = "0.45.0"}, 'o', R"({"version":"0.45.0"})"},
      {"NewProxyTcp", proxy("tcp", [](NewProxy& p) { p.RemotePort = 6000; }), 'p',
       R"({"proxy_name":"web","proxy_type":"tcp","use_encryption":true,"use_compression":true,"group":"g",)"
       R"("group_key":"k","metas":{"m":"1"},"remote_port":6000})"},
      {"NewProxyUdp", proxy("udp", [](NewProxy& p) { p.RemotePort = 53; }), 'p',
       R"({"proxy_name":"web","proxy_type":"udp","use_encryption":true,"use_compression":true,"group":"g",)"
       R"("group_key":"k","metas":{"m":"1"},"remote_port":53})"},
      {"NewProxyHttp",
       proxy("http",
             [](NewProxy& p) {
               p.CustomDomains = {"a.example.com", "b.example.com"};
               p.SubDomain = "sub";
               p.Locations = {"/", "/api"};
               p.HTTPUser = "u";
               // The ampersand checks that escaping applies to ordinary string members too, not
               // just to map values.
               p.HTTPPwd = "p&w";
               p.HostHeaderRewrite = "local";
               // Given as X-B, X-A but expected as X-A, X-B: header names are sorted like metas.
               p.Headers = {{"X-B", "2"}, {"X-A", "1"}};
               p.RouteByHTTPUser = "r";
             }),
       'p',
       R"({"proxy_name":"web","proxy_type":"http","use_encryption":true,"use_compression":true,"group":"g",)"
       R"("group_key":"k","metas":{"m":"1"},"custom_domains":["a.example.com","b.example.com"],)"
       R"("subdomain":"sub","locations":["/","/api"],"http_user":"u","http_pwd":"p\u0026w",)"
       R"("host_header_rewrite":"local","headers":{"X-A":"1","X-B":"2"},"route_by_http_user":"r"})"},
      {"NewProxyHttps", proxy("https", [](NewProxy& p) { p.SubDomain = "s"; }), 'p',
       R"({"proxy_name":"web","proxy_type":"https","use_encryption":true,"use_compression":true,"group":"g",)"
       R"("group_key":"k","metas":{"m":"1"},"subdomain":"s"})"},
      {"NewProxyTcpmux",
       proxy("tcpmux",
             [](NewProxy& p) {
               p.CustomDomains = {"x.com"};
               p.Multiplexer = "httpconnect";
               p.RouteByHTTPUser = "r";
             }),
       'p',
       R"({"proxy_name":"web","proxy_type":"tcpmux","use_encryption":true,"use_compression":true,"group":"g",)"
       R"("group_key":"k","metas":{"m":"1"},"custom_domains":["x.com"],"route_by_http_user":"r",)"
       R"("multiplexer":"httpconnect"})"},
      {"NewProxyStcp", proxy("stcp", [](NewProxy& p) { p.Sk = "secret"; }), 'p',
       R"({"proxy_name":"web","proxy_type":"stcp","use_encryption":true,"use_compression":true,"group":"g",)"
       R"("group_key":"k","metas":{"m":"1"},"sk":"secret"})"},
      {"NewProxyXtcp", proxy("xtcp", [](NewProxy& p) { p.Sk = "s"; }), 'p',
       R"({"proxy_name":"web","proxy_type":"xtcp","use_encryption":true,"use_compression":true,"group":"g",)"
       R"("group_key":"k","metas":{"m":"1"},"sk":"s"})"},
      {"NewProxySudp", proxy("sudp", [](NewProxy& p) { p.Sk = "s"; }), 'p',
       R"({"proxy_name":"web","proxy_type":"sudp","use_encryption":true,"use_compression":true,"group":"g",)"
       R"("group_key":"k","metas":{"m":"1"},"sk":"s"})"},
      {"UDPPacket", UDPPacket{.Content = "aGk=", .RemoteAddr = UdpAddr{.IP = "10.0.0.1", .Port = 53}}, 'u',
       R"({"c":"aGk=","r":{"IP":"10.0.0.1","Port":53,"Zone":""}})"},
      {"UDPPacketEmptyDatagram", UDPPacket{.RemoteAddr = UdpAddr{.IP = "::1", .Port = 1, .Zone = "eth0"}}, 'u',
       R"({"r":{"IP":"::1","Port":1,"Zone":"eth0"}})"},
      {"StartWorkConnPorts", StartWorkConn{.ProxyName = "p", .SrcPort = 65535, .DstPort = 80}, 's',
       R"({"proxy_name":"p","src_port":65535,"dst_port":80})"},
  };
}

class MsgGolden : public testing::TestWithParam<GoldenCase> {};

// The byte comparison pins the format for the peer; the read back then shows that members omitted
// from the body return as their defaults, since the whole message must compare equal.
TEST_P(MsgGolden, PacksExactBytesAndReadsBack) {
  const GoldenCase& c = GetParam();
  std::string frame = Pack(c.message).value();
  EXPECT_EQ(frame, frameOf(c.type, c.body));
  auto back = ReadMsg(bytesOf(frame));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, c.message);
}

INSTANTIATE_TEST_SUITE_P(Messages, MsgGolden, testing::ValuesIn(goldenCases()),
                         [](const auto& info) { return info.param.name; });

// Every kind keeps its type byte through a pack and a read.
TEST(MsgPack, EveryKindRoundTrips) {
  const MsgCtl& ctl = DefaultMsgCtl();
  std::string seen;
  // The kind number doubles as the variant index, which is why index() must give it back after the
  // read.
  for (std::size_t kind = 0; kind < MsgCtl::kKinds; ++kind) {
    Message message = ctl.NewMessage(kind);
    std::string frame = Pack(message).value();
    seen += frame[0];
    auto back = ReadMsg(bytesOf(frame));
    ASSERT_TRUE(back.has_value()) << kind;
    EXPECT_EQ(back->index(), kind);
  }
  // A character's position here is its kind: 'o' is kind 0 and 'h' is kind 10. Reordering the
  // message kinds breaks this string even if every type byte stays the same.
  EXPECT_EQ(seen, "o1p2cwrsv3h4uinmd5");
}

TEST(MsgDecode, MatchesNamesLooselyAndIgnoresUnknownMembers) {
  // Version is set beforehand to show that a null member leaves the field as it was instead of
  // clearing it.
  LoginResp resp{.Version = "keep"};
  auto r = DecodeBody(R"({"error":"","RUN_ID":"r1","Server_Udp_Port":7001,"extra":{"a":[1,2]},"version":null})",
                      resp);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(resp, (LoginResp{.Version = "keep", .RunID = "r1", .ServerUDPPort = 7001}));

  // An exact name wins over one that only matches without case.
  NewWorkConn conn;
  // The loose spelling comes first in the body, so a decoder that settled for the first match
  // would return "loose".
  ASSERT_TRUE(DecodeBody(R"({"RUN_ID":"loose","run_id":"exact"})", conn).has_value());
  EXPECT_EQ(conn.RunID, "exact");
}

TEST(MsgDecode, RejectsWrongTypesAndBrokenJson) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The port members are 16-bit unsigned: 70000 is above 65535, -1 is below zero and 1.5 is not
  // whole, so each is an error instead of being wrapped or rounded. The message names the member
  // and its type. The last body is valid JSON but not an object.
  const Case cases[] = {
      {R"({"src_port":70000})", R"(json: cannot unmarshal number into member "src_port" of type uint16)"},
      {R"({"src_port":-1})", R"(json: cannot unmarshal number into member "src_port" of type uint16)"},
      {R"({"proxy_name":1})", R"(json: cannot unmarshal number into member "proxy_name" of type string)"},
      {R"({"dst_port":1.5})", R"(json: cannot unmarshal number into member "dst_port" of type uint16)"},
      {R"([])", "json: cannot unmarshal array into a message"},
  };
  for (const Case& c : cases) {
    StartWorkConn start;
    auto r = DecodeBody(c.body, start);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // An empty body counts as broken JSON, and so does a complete object with anything after it.
  for (const char* broken : {"", "{", R"({"a":})", "{}x"}) {
    Pong pong;
    auto r = DecodeBody(broken, pong);
    ASSERT_FALSE(r.has_value()) << broken;
    EXPECT_NE(r.error().Text().find("parse error"), std::string::npos) << r.error().Text();
  }
}

TEST(MsgReadBytes, ReadsOneFrameAndReportsItsSize) {
  // Two frames back to back, so that reading the first must not touch the second.
  std::string two = Pack(Pong{.Error = "bad"}).value() + Pack(Ping{}).value();
  std::size_t consumed = 0;
  // Any known type byte fills the record the caller waits for.
  LoginResp resp;
  // The frame carries a Pong but the target is a LoginResp: the body is decoded into the caller's
  // record by member name, and both have "error".
  ASSERT_TRUE(ReadMsgInto(bytesOf(two), resp, &consumed).has_value());
  EXPECT_EQ(resp.Error, "bad");
  // Nine bytes of head plus the 15 of {"error":"bad"}. The caller skips this many to reach the
  // next frame.
  EXPECT_EQ(consumed, 9u + 15u);
  auto next = ReadMsg(bytesOf(two).subspan(consumed));
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::holds_alternative<Ping>(*next));
}

TEST(MsgReadBytes, FailsOnBadHeadsAndShortInput) {
  std::string ok = Pack(Ping{}).value();
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: the end-of-stream error
  };
  // The valid frame has 11 bytes, so cutting it to 5 ends inside the nine-byte head and cutting it
  // to 10 loses the last body byte. The length 0x2801 is 10241, one more than the limit of 10240.
  // A first length byte of 0x80 sets the sign bit, making the length negative. A length of zero
  // passes the length checks and fails only when the empty body is parsed.
  const Case cases[] = {
      {"empty", "", ""},
      {"unknownType", "x" + ok.substr(1), "message type error"},
      {"shortHead", ok.substr(0, 5), ""},
      {"shortBody", ok.substr(0, 10), ""},
      {"tooLong", "h\0\0\0\0\0\0\x28\x01"s + std::string(10241, ' '), "message length exceed the limit"},
      {"negative", "h\x80\0\0\0\0\0\0\x02{}"s, "message length error"},
      {"emptyBody", "h\0\0\0\0\0\0\0\0"s, "parse error"},
  };
  for (const Case& c : cases) {
    auto r = ReadMsg(bytesOf(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.name;
    // Truncated input must be recognisable as the end of the stream, distinct from a malformed
    // frame, so it is tested by kind and not by text.
    if (c.error.empty()) {
      EXPECT_TRUE(IsEndOfStream(r.error())) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace kyr::engine::msg
