#include "engine/net/dial.h"

#include <gtest/gtest.h>

#include <list>

#include "common/base_encoding.h"
#include "engine/net/proxy_url.h"
#include "engine/net/transport_hooks.h"
#include "peer_io.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"

namespace kyr::engine::net {
namespace {

using test::ReadExactly;
using test::ReadUntil;
using test::Send;

asio::awaitable<Result<ConnPtr>> Ready(ConnPtr conn) { co_return conn; }

// Dials over an in-memory pair: the dialler hands out the client end, the test scripts the
// server end as the proxy or tunnel server.
class DialTest : public ::testing::Test {
 protected:
  DialOption PairDialer() {
    return WithDialer([this](std::string addr) {
      dialled_.push_back(addr);
      return Ready(client_);
    });
  }

  // Runs `script` on the server end. The script is kept here: a coroutine lambda's frame refers
  // to the lambda's captures, which must outlive it.
  void Peer(std::function<asio::awaitable<void>(ConnPtr)> script) {
    scripts_.push_back(std::move(script));
    asio::co_spawn(ioc_, scripts_.back()(server_), asio::detached);
  }

  Result<ConnPtr> Dial(std::string addr, std::vector<DialOption> options) {
    options.push_back(PairDialer());
    return kyr::test::RunCoroutine(ioc_, DialContext(std::move(addr), std::move(options)));
  }

  std::string ReadAll(ConnPtr conn, std::size_t size) {
    return kyr::test::RunCoroutine(ioc_, ReadExactly(*conn, size));
  }

  std::list<std::function<asio::awaitable<void>(ConnPtr)>> scripts_;
  asio::io_context ioc_;
  std::pair<ConnPtr, ConnPtr> pair_ = kyr::test::MakeStreamPair(ioc_.get_executor());
  ConnPtr client_ = pair_.first;
  ConnPtr server_ = pair_.second;
  std::vector<std::string> dialled_;
};

TEST_F(DialTest, RefusesUnsupportedProxyTypeBeforeConnecting) {
  auto https = ParseProxyURL("https://proxy.example:443").value();
  struct Case {
    std::string type, address, message;
  };
  const Case kCases[] = {
      {https.type, https.address, "ProxyType must be http or socks5 or ntlm, not [https]"},
      {"", "proxy.example:8080", "ProxyType must be http or socks5 or ntlm, not []"},
      {"HTTP", "proxy.example:8080", "ProxyType must be http or socks5 or ntlm, not [HTTP]"},
  };
  for (const auto& c : kCases) {
    auto conn = Dial("server.example:443", {WithProxy(c.type, c.address)});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.message);
  }
  EXPECT_TRUE(dialled_.empty());
}

TEST_F(DialTest, RefusesUnknownProtocol) {
  auto conn = kyr::test::RunCoroutine(ioc_, DialContext("server.example:443", {WithProtocol("quic")}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "unsupport protocol: quic");
}

TEST_F(DialTest, RunsAfterHooksByPriorityKeepingInsertionOrderAndSharesProxyAuth) {
  std::vector<std::string> ran;
  auto hook = [&](std::uint64_t priority, std::string name) {
    return WithAfterHook({priority, [&ran, name](DialCtx& ctx, ConnPtr conn, std::string addr) {
                            auto auth = ProxyAuthOf(ctx);
                            ran.push_back(name + "@" + addr + (auth ? "+" + auth->Username : ""));
                            return Ready(conn);
                          }});
  };
  auto conn = Dial("server.example:7000", {hook(kTLSHookPriority, "last"), hook(5, "b1"), hook(0, "a"), hook(5, "b2"),
                                           WithProxyAuth(ProxyAuth{"alice", "pw"}), hook(1, "between")});
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(ran, (std::vector<std::string>{"a@server.example:7000+alice", "between@server.example:7000+alice",
                                           "b1@server.example:7000+alice", "b2@server.example:7000+alice",
                                           "last@server.example:7000+alice"}));
}

TEST_F(DialTest, FailingHookClosesTheConnectionAndStopsTheChain) {
  bool later_ran = false;
  auto fail = [](DialCtx&, ConnPtr, std::string) -> asio::awaitable<Result<ConnPtr>> { co_return Fail("hook broke"); };
  auto later = [&](DialCtx&, ConnPtr conn, std::string) {
    later_ran = true;
    return Ready(conn);
  };
  auto conn = Dial("server.example:7000", {WithAfterHook({0, fail}), WithAfterHook({1, later})});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "hook broke");
  EXPECT_FALSE(later_ran);
  std::byte b;
  auto read = kyr::test::RunCoroutine(ioc_, server_->Read(std::span(&b, 1)));
  ASSERT_FALSE(read);
  EXPECT_TRUE(IsEndOfStream(read.error())) << read.error().Text();
}

// What the tunnel server receives first, by TLS setting.
TEST_F(DialTest, SendsTheTLSHeadByteOnlyBeforeTLS) {
  struct Case {
    std::string name;
    bool tls, disable_head_byte;
    std::string first_bytes;
  };
  const Case kCases[] = {
      {"tls", true, false, "\x17\x16\x03"},
      {"tls, head byte disabled", true, true, "\x16\x03"},
      {"no tls", false, false, "app"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::tie(client_, server_) = kyr::test::MakeStreamPair(ioc_.get_executor());
    auto tls = NewClientTLSConfig("", "", "", "server.example").value();
    auto conn = Dial("server.example:7000", {WithTLSConfig(c.tls ? tls : nullptr),
                                             WithAfterHook({0, DialHookCustomTLSHeadByte(c.tls, c.disable_head_byte)})});
    ASSERT_TRUE(conn) << conn.error().Text();
    // The TLS handshake starts with the first write; it fails once the peer goes away.
    asio::co_spawn(ioc_, (*conn)->Write(std::as_bytes(std::span("app", 3))), asio::detached);
    EXPECT_EQ(ReadAll(server_, c.first_bytes.size()), c.first_bytes);
    (void)server_->Close();
  }
}

// The option list of the tunnel client with an HTTP proxy: CONNECT first, then the head byte and
// the ClientHello inside the tunnel.
TEST_F(DialTest, TunnelClientOptionsThroughHttpProxy) {
  auto proxy = ParseProxyURL("http://alice:open%20sesame@proxy.example:3128").value();
  auto tls = NewClientTLSConfig("", "", "", "server.example").value();
  std::string request, after;
  Peer([&](ConnPtr peer) -> asio::awaitable<void> {
    request = co_await ReadUntil(*peer, "\r\n\r\n");
    co_await Send(*peer, "HTTP/1.1 200 Connection established\r\n\r\n");
    after = co_await ReadExactly(*peer, 3);
    (void)peer->Close();
  });
  auto conn = Dial("[2001:db8::1]:7000",
                   {WithProtocol("tcp"), WithTimeout(std::chrono::seconds(10)), WithKeepAlive(std::chrono::hours(2)),
                    WithProxy(proxy.type, proxy.address), WithProxyAuth(proxy.auth), WithTLSConfig(tls),
                    WithAfterHook({0, DialHookCustomTLSHeadByte(true, false)})});
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(dialled_, std::vector<std::string>{"proxy.example:3128"});
  EXPECT_EQ(request, "CONNECT [2001:db8::1]:7000 HTTP/1.1\r\nHost: [2001:db8::1]:7000\r\nUser-Agent: Mozilla/5.0\r\n"
                     "Proxy-Authorization: Basic " + common::Base64Encode("alice:open sesame") + "\r\n\r\n");
  std::byte b;
  kyr::test::RunCoroutine(ioc_, (*conn)->Write(std::span(&b, 1)));
  EXPECT_EQ(after, "\x17\x16\x03");
}

TEST_F(DialTest, HttpProxyKeepsTunnelBytesThatFollowTheResponse) {
  Peer([](ConnPtr peer) -> asio::awaitable<void> {
    co_await ReadUntil(*peer, "\r\n\r\n");
    co_await Send(*peer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nserver speaks first");
  });
  auto conn = Dial("server.example:7000", {WithProxy("http", "proxy.example:3128")});
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(ReadAll(*conn, 19), "server speaks first");
}

TEST_F(DialTest, HttpProxyRefusalNamesTheStatus) {
  struct Case {
    std::optional<ProxyAuth> auth;
    std::string response;
    std::string message;
  };
  const Case kCases[] = {
      {std::nullopt, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "DialTcpByHttpProxy error, StatusCode [407]"},
      {ProxyAuth{"alice", "wrong"}, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nnope",
       "DialTcpByHttpProxy error, StatusCode [407]"},
      {std::nullopt, "HTTP/1.0 503 Service Unavailable\r\n\r\n", "DialTcpByHttpProxy error, StatusCode [503]"},
  };
  for (const auto& c : kCases) {
    std::tie(client_, server_) = kyr::test::MakeStreamPair(ioc_.get_executor());
    Peer([&c](ConnPtr peer) -> asio::awaitable<void> {
      co_await ReadUntil(*peer, "\r\n\r\n");
      co_await Send(*peer, c.response);
      (void)peer->Close();
    });
    auto conn = Dial("server.example:7000", {WithProxy("http", "proxy.example:3128"), WithProxyAuth(c.auth)});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.message);
  }
}

// A proxy that answers with chunked framing that never ends must not grow the dialler's buffer:
// the dial fails after a bounded read and the connection is closed.
TEST_F(DialTest, ProxyAnswerWithEndlessChunkFramingFails) {
  struct Case {
    std::string type, start;
    char fill;
  };
  const Case kCases[] = {
      {"http", "1;", 'a'},
      {"ntlm", "1;", 'a'},
      {"http", "0\r\nX-Long: ", 'v'},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type + " " + c.start);
    std::tie(client_, server_) = kyr::test::MakeStreamPair(ioc_.get_executor());
    std::size_t sent = 0;
    bool done = false;
    Peer([&c, &sent, &done](ConnPtr peer) -> asio::awaitable<void> {
      struct Done {
        bool& done;
        ~Done() { done = true; }
      } mark{done};
      co_await ReadUntil(*peer, "\r\n\r\n");
      std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start;
      if (!co_await WriteAll(*peer, head)) co_return;
      std::string filler(64 * 1024, c.fill);
      while (sent < (16u << 20) && co_await WriteAll(*peer, filler)) sent += filler.size();
      (void)peer->Close();
    });
    auto conn = Dial("server.example:7000", {WithProxy(c.type, "proxy.example:3128")});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), "proxy response: chunk framing too long");
    // The in-memory pipe holds 1 MiB; past that the proxy only writes what the dialler reads.
    ioc_.restart();
    while (!done && ioc_.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    EXPECT_TRUE(done);
    EXPECT_LT(sent, 4u << 20);
  }
}

std::string HeaderValue(std::string_view request, std::string_view name) {
  auto at = request.find(std::string(name) + ": ");
  if (at == std::string_view::npos) return {};
  at += name.size() + 2;
  return std::string(request.substr(at, request.find("\r\n", at) - at));
}

TEST_F(DialTest, NtlmProxyAnswersTheChallengeOnTheSameConnection) {
  // A minimal Unicode challenge with an empty target info.
  std::string challenge("NTLMSSP\0\x02\0\0\0", 12);
  challenge += std::string("\0\0\0\0\x38\0\0\0", 8) + std::string("\x01\x00\x80\x00", 4) + "CHALLNGE" +
               std::string(8, '\0') + std::string("\0\0\0\0\x38\0\0\0", 8) + std::string(8, '\0');
  std::string first, second;
  Peer([&](ConnPtr peer) -> asio::awaitable<void> {
    first = co_await ReadUntil(*peer, "\r\n\r\n");
    co_await Send(*peer, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate " +
                             common::Base64Encode(challenge) + "\r\nContent-Length: 6\r\n\r\ndenied");
    second = co_await ReadUntil(*peer, "\r\n\r\n");
    co_await Send(*peer, "HTTP/1.1 200 Connection established\r\n\r\n");
  });
  auto conn = Dial("server.example:7000", {WithProxy("ntlm", "proxy.example:3128"),
                                           WithProxyAuth(ProxyAuth{"CORP\\alice", "pw"})});
  ASSERT_TRUE(conn) << conn.error().Text();

  EXPECT_TRUE(first.starts_with("CONNECT server.example:7000 HTTP/1.1\r\nHost: server.example:7000\r\n")) << first;
  EXPECT_EQ(first.find("User-Agent"), std::string::npos);
  auto negotiate = common::Base64Decode(HeaderValue(first, "Proxy-Authorization").substr(10));
  ASSERT_TRUE(negotiate);
  EXPECT_EQ(negotiate->substr(0, 12), std::string("NTLMSSP\0\x01\0\0\0", 12));
  EXPECT_NE(negotiate->find("CORP"), std::string::npos);

  auto authenticate = common::Base64Decode(HeaderValue(second, "Proxy-Authorization").substr(10));
  ASSERT_TRUE(authenticate);
  EXPECT_EQ(authenticate->substr(0, 12), std::string("NTLMSSP\0\x03\0\0\0", 12));
  EXPECT_NE(authenticate->find(std::string("a\0l\0i\0c\0e\0", 10)), std::string::npos);
}

TEST_F(DialTest, NtlmProxyFailures) {
  struct Case {
    std::string name;
    std::optional<ProxyAuth> auth;
    std::string proxy_authenticate;
    std::string message;
  };
  const Case kCases[] = {
      {"no credentials", std::nullopt, "Negotiate", "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
      {"no challenge offered", ProxyAuth{"alice", "pw"}, "Basic realm=\"x\"",
       "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
      {"challenge not Base64", ProxyAuth{"alice", "pw"}, "Negotiate !!!!", ""},
      {"challenge not NTLM", ProxyAuth{"alice", "pw"}, "Negotiate " + common::Base64Encode("hello"),
       "ntlm: invalid challenge message"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::tie(client_, server_) = kyr::test::MakeStreamPair(ioc_.get_executor());
    Peer([&c](ConnPtr peer) -> asio::awaitable<void> {
      co_await ReadUntil(*peer, "\r\n\r\n");
      co_await Send(*peer, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " +
                               c.proxy_authenticate + "\r\nContent-Length: 0\r\n\r\n");
      (void)peer->Close();
    });
    auto conn = Dial("server.example:7000", {WithProxy("ntlm", "proxy.example:3128"), WithProxyAuth(c.auth)});
    ASSERT_FALSE(conn);
    if (!c.message.empty()) {
      EXPECT_EQ(conn.error().Text(), c.message);
    }
  }
}

TEST_F(DialTest, Socks5ConnectsWithUsernameAndPassword) {
  std::string greeting, login, request;
  Peer([&](ConnPtr peer) -> asio::awaitable<void> {
    greeting = co_await ReadExactly(*peer, 4);
    co_await Send(*peer, std::string("\x05\x02", 2));
    login = co_await ReadExactly(*peer, 1 + 1 + 5 + 1 + 6);
    co_await Send(*peer, std::string("\x01\x00", 2));
    request = co_await ReadExactly(*peer, 4 + 1 + 14 + 2);
    // Success with a domain-name bound address, then tunnel data right behind it.
    co_await Send(*peer, std::string("\x05\x00\x00\x03\x04host\x1f\x90", 11) + "tunnel");
  });
  auto conn = Dial("server.example:7000", {WithProxy("socks5", "127.0.0.1:1080"),
                                           WithProxyAuth(ProxyAuth{"alice", "secret"})});
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(greeting, std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(login, std::string("\x01\x05" "alice\x06" "secret", 14));
  EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x0eserver.example\x1b\x58", 21));
  EXPECT_EQ(ReadAll(*conn, 6), "tunnel");
}

TEST_F(DialTest, Socks5Failures) {
  struct Case {
    std::string name;
    std::string target;
    std::optional<ProxyAuth> auth;
    std::string replies;       // everything the server answers, sent at once
    std::size_t client_bytes;  // what the client sends before it must stop
    std::string message;
  };
  const Case kCases[] = {
      {"no acceptable method", "10.0.0.1:80", std::nullopt, std::string("\x05\xff", 2), 3,
       "socks5: no acceptable authentication methods"},
      {"password refused", "10.0.0.1:80", ProxyAuth{"alice", "bad"}, std::string("\x05\x02\x01\x01", 4), 4 + 11,
       "socks5: username/password authentication failed"},
      {"method not offered", "10.0.0.1:80", std::nullopt, std::string("\x05\x02", 2), 3,
       "socks5: server chose an authentication method that was not offered"},
      {"connect refused", "[::1]:80", std::nullopt, std::string("\x05\x00\x05\x05\x00\x01\0\0\0\0\0\0", 12),
       3 + 22, "socks5: connect failed: connection refused"},
      {"not socks5", "10.0.0.1:80", std::nullopt, "HTTP/1.1 400", 3, "socks5: unexpected protocol version 72"},
      {"truncated reply", "10.0.0.1:80", std::nullopt, std::string("\x05\x00\x05\x00", 4), 3 + 10,
       "socks5: unexpected EOF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::tie(client_, server_) = kyr::test::MakeStreamPair(ioc_.get_executor());
    Peer([&c](ConnPtr peer) -> asio::awaitable<void> {
      co_await Send(*peer, c.replies);
      co_await ReadExactly(*peer, c.client_bytes);
      (void)peer->Close();
    });
    auto conn = Dial(c.target, {WithProxy("socks5", "127.0.0.1:1080"), WithProxyAuth(c.auth)});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.message);
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("server.example", 7000), "server.example:7000");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 443), "10.0.0.1:443");
  EXPECT_EQ(JoinHostPort("2001:db8::1", 7000), "[2001:db8::1]:7000");
}

}  // namespace
}  // namespace kyr::engine::net
