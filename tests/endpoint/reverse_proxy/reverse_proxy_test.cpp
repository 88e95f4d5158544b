/*
 * Drives the proxy handler end to end: a test client sends raw HTTP to a local server running the
 * handler, and the handler connects to a LAN service scripted by the test. The client, the local
 * server and the LAN service share the fixture's io_context, so spawned work advances only while
 * Run drives it. Tests therefore do the client's part inside Run and check captured heads,
 * counters and the proxy's error log afterwards. The services speak raw bytes where framing, early
 * closes or stray data matter, and use the real HTTP server for large bodies.
 */
#include "endpoint/reverse_proxy/reverse_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint/http/server.h"
#include "engine/net/tls_config.h"
#include "support/http_test_client.h"
#include "support/run_coroutine.h"
#include "support/stream_pair.h"
#include "support/tcp_test_server.h"

namespace kyr::endpoint::reverse_proxy {
namespace {

using test::TcpTestServer;

// The span only points into the caller's text, so that text has to stay alive until the awaited
// write has finished.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Reads one request head (no body) from a raw connection.
asio::awaitable<std::optional<std::string>> readHead(engine::Conn& conn, std::string& buffered) {
  // The buffer is searched before the connection is read, so two heads that arrived in one read
  // are returned by two calls. Callers must pass the same string each time, because bytes past the
  // blank line stay in it.
  for (;;) {
    if (auto end = buffered.find("\r\n\r\n"); end != std::string::npos) {
      // The 4 keeps the blank line in the head. For "GET / HTTP/1.1\r\nHost: h\r\n\r\n" the match
      // is at 23 and the head is 27 bytes long.
      std::string head = buffered.substr(0, end + 4);
      buffered.erase(0, end + 4);
      co_return head;
    }
    char buf[4096];
    auto n = co_await conn.Read(std::as_writable_bytes(std::span(buf)));
    // A failed read gives nullopt even when part of a head is buffered, and callers take that as
    // the end of the connection.
    if (!n) co_return std::nullopt;
    buffered.append(buf, *n);
  }
}

// A LAN service that answers each request head with `respond(head)` and keeps the connection
// unless `respond` returns an empty string.
TcpTestServer::ConnHandler Scripted(std::function<std::string(const std::string&)> respond,
                                    std::vector<std::string>* heads = nullptr) {
  // The coroutine reads its captures through the closure object, so the closure must outlive the
  // connections it serves. The vector behind the raw pointer must do so too.
  return [respond, heads](engine::ConnPtr conn) -> asio::awaitable<void> {
    std::string buffered;
    for (;;) {
      auto head = co_await readHead(*conn, buffered);
      if (!head) break;
      if (heads) heads->push_back(*head);
      std::string answer = respond(*head);
      if (answer.empty() || !co_await conn->Write(bytes(answer))) break;
    }
    (void)conn->Close();
  };
}

// A LAN service running the local HTTP server with `handler`.
TcpTestServer::ConnHandler Serving(http::HandlerPtr handler) {
  // One server is shared by the connections of the service, and the closure's copy of the pointer
  // keeps it alive.
  auto server = http::Server::Make(std::move(handler));
  return [server](engine::ConnPtr conn) -> asio::awaitable<void> { co_await server->ServeConn(conn); };
}

// Members are destroyed in reverse order, so the server is released before the io_context its
// connections run on.
class ReverseProxyTest : public ::testing::Test {
 protected:
  http::HandlerPtr Proxy(std::string target, ReverseProxyOptions options = {}) {
    // These two settings replace whatever the caller put in the options. Tests compare the address
    // fields of answers with exactly these values.
    options.addresses = {"203.0.113.7", "192.168.1.20"};
    options.error_log = [this](std::string_view line) { log_.emplace_back(line); };
    auto proxy = GetReverseProxy(target, std::move(options));
    EXPECT_TRUE(proxy.has_value());
    return *proxy;
  }

  // A client connection to a local server running `handler`.
  test::HttpTestClient Connect(http::HandlerPtr handler) {
    // The member keeps the server alive once Connect has returned, since the spawned coroutine
    // still has the connection to serve.
    server_ = http::Server::Make(std::move(handler));
    auto [client, served] = test::MakeStreamPair(ioc_.get_executor());
    // This only queues the serving coroutine. Nothing is read from the connection until Run drives
    // the io_context.
    asio::co_spawn(ioc_, server_->ServeConn(served), asio::detached);
    return test::HttpTestClient(client);
  }

  void Run(asio::awaitable<void> task) { test::RunCoroutine(ioc_, std::move(task), std::chrono::seconds(20)); }

  asio::io_context ioc_;
  std::shared_ptr<http::Server> server_;
  // Holds the lines the proxy reports through error_log. Tests that loop over cases clear it at
  // the start of each one, so that their counts are per case.
  std::vector<std::string> log_;
};

TEST_F(ReverseProxyTest, ForwardsRequestAndMarksAnswer) {
  // Declared before the LAN server, so it outlives the handler that appends to it.
  std::vector<std::string> heads;
  TcpTestServer lan(ioc_.get_executor(), Scripted([](const std::string&) {
    // The answer mixes fields with different fates. The proxy's own address must replace the
    // spoofed one, X-Internal must go because Connection names it as hop-by-hop, and X-Kept must
    // pass through.
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nKeloway-Agent-Wan-Ip: spoofed\r\n"
           "Connection: X-Internal\r\nX-Internal: secret\r\nX-Kept: yes\r\n\r\nok";
  }, &heads));
  // The target's path is put in front of the request's, so "/base" and "/app/x?a=1" reach the
  // service as "/base/app/x?a=1".
  auto client = Connect(Proxy("http://" + lan.Address() + "/base"));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send(
        "GET /app/x?a=1 HTTP/1.1\r\nHost: pub.example.com\r\nX-Forwarded-For: 10.0.0.1\r\n"
        "X-Forwarded-Proto: https\r\nX-Real-Ip: 198.51.100.9\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n\r\n"));
    auto r = co_await client.Receive();
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->Field("Keloway-Agent-Wan-Ip"), "203.0.113.7");
    EXPECT_EQ(r->Field("Keloway-Agent-Lan-Ip"), "192.168.1.20");
    EXPECT_EQ(r->Field("X-Internal"), "");
    EXPECT_EQ(r->Field("X-Kept"), "yes");
  }());
  ASSERT_EQ(heads.size(), 1u);
  const std::string& h = heads[0];
  EXPECT_TRUE(h.starts_with("GET /base/app/x?a=1 HTTP/1.1\r\n")) << h;
  EXPECT_NE(h.find("Host: pub.example.com\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("X-Forwarded-For: 198.51.100.9\r\n"), std::string::npos) << h;
  // The client sent no User-Agent, so finding one would mean the proxy added its own. X-Hop has to
  // go because the client's Connection field lists it.
  for (const char* gone : {"User-Agent", "X-Forwarded-Proto", "X-Hop", "Connection", "10.0.0.1"})
    EXPECT_EQ(h.find(gone), std::string::npos) << gone << " in " << h;
  EXPECT_TRUE(log_.empty());
}

TEST_F(ReverseProxyTest, ReusesConnectionsAndRetriesOneTheServiceClosed) {
  // Counts answers across connections. After answer 2 the first connection closes, request 3 finds
  // that out and moves to a new connection, and answer 4 closes that one.
  int answered = 0;
  // Every second answer is followed by a close the proxy only notices on its next request.
  TcpTestServer lan(ioc_.get_executor(), [&](engine::ConnPtr conn) -> asio::awaitable<void> {
    std::string buffered;
    while (auto head = co_await readHead(*conn, buffered)) {
      ++answered;
      if (!co_await conn->Write(bytes("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"))) break;
      if (answered % 2 == 0) break;
    }
    (void)conn->Close();
  });
  auto client = Connect(Proxy("http://" + lan.Address()));
  Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto r = co_await client.Receive();
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200u) << "request " << i;
    }
  }());
  // A request that reached the service twice would raise this above 4. The empty log below also
  // shows that a successful retry is not reported as an error.
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(lan.Accepted(), 2);  // requests 1-2 on one connection, 3-4 on the next
  EXPECT_TRUE(log_.empty());
}

TEST_F(ReverseProxyTest, SendsARequestTwiceOnlyWhenThatIsHarmless) {
  // The service answers "/first" on a connection, then either closes it at once (a keep-alive
  // that ran out before the next request) or reads the next request on it and closes without
  // answering (it may well have acted on that request).
  struct Case {
    const char* name;
    const char* method;
    std::size_t body;          // bytes sent with "/second"
    bool drop_after_reading;   // else: closes while idle
    unsigned status;
    int delivered;             // times the service read "/second"
  };
  // POST and PATCH are not idempotent, so once the service has read one, the client gets 502 and
  // delivered stays 1. GET and PUT may be repeated: the first delivery is lost, a second on a new
  // connection is answered, so delivered is 2. A connection closed while idle never carried the
  // request to the service, so there even a POST goes out again and is read once.
  const Case cases[] = {
      {"post dropped after reading", "POST", 10, true, 502, 1},
      {"patch dropped after reading", "PATCH", 0, true, 502, 1},
      {"get dropped after reading", "GET", 0, true, 200, 2},
      {"put dropped after reading", "PUT", 10, true, 200, 2},
      {"post on a connection closed while idle", "POST", 10, false, 200, 1},
      {"streamed post on a connection closed while idle", "POST", 100000, false, 200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    int delivered = 0;
    int closed = 0;
    TcpTestServer lan(ioc_.get_executor(), [&](engine::ConnPtr conn) -> asio::awaitable<void> {
      std::string buffered;
      // Counts requests per connection, so a retry on a new connection starts again at 0.
      for (int on_conn = 0;; ++on_conn) {
        auto head = co_await readHead(*conn, buffered);
        if (!head) break;
        std::size_t length = 0;
        // 16 is the length of "Content-Length: ", and stoul stops at the line's carriage return. A
        // head without the field leaves the length at 0.
        if (auto at = head->find("Content-Length: "); at != std::string::npos) length = std::stoul(head->substr(at + 16));
        // Part of the body may have come in with the head and already sit in the buffer, so only
        // the rest is read.
        while (buffered.size() < length) {
          char buf[65536];
          auto n = co_await conn->Read(std::as_writable_bytes(std::span(buf)));
          if (!n) break;
          buffered.append(buf, *n);
        }
        // Catches a body cut short as well as extra bytes. For the 100000-byte POST it shows that
        // the failed first attempt cost none of the body.
        EXPECT_EQ(buffered.size(), length);
        buffered.clear();
        bool second = head->find(" /second ") != std::string::npos;
        if (second) ++delivered;
        // Only a reused connection is dropped. The GET case reads "/second" with on_conn 1 and
        // closes, then reads it again with on_conn 0 on a new connection and answers 200.
        if (second && c.drop_after_reading && on_conn > 0) break;
        if (!co_await conn->Write(bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))) break;
        if (!second && !c.drop_after_reading) break;
      }
      (void)conn->Close();
      ++closed;
    });
    auto client = Connect(Proxy("http://" + lan.Address()));
    Run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await client.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto first = co_await client.Receive();
      CO_ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->status, 200u);
      if (!c.drop_after_reading) {
        asio::steady_timer wait(co_await asio::this_coro::executor);
        // Waiting on a timer lets the service's coroutine run on the shared io_context. Without
        // the wait, "/second" could be sent before the close, and the case would no longer test an
        // idle connection.
        while (closed == 0) {
          wait.expires_after(std::chrono::milliseconds(1));
          co_await wait.async_wait(asio::use_awaitable);
        }
      }
      EXPECT_TRUE(co_await client.Send(std::string(c.method) + " /second HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                       std::to_string(c.body) + "\r\n\r\n" + std::string(c.body, 'b')));
      auto second = co_await client.Receive();
      CO_ASSERT_TRUE(second.has_value());
      EXPECT_EQ(second->status, c.status);
    }());
    EXPECT_EQ(delivered, c.delivered);
    // Only the 502 leaves a log line; a request that succeeded on its second attempt leaves none.
    EXPECT_EQ(log_.size(), c.status == 502 ? 1u : 0u);
  }
}

TEST_F(ReverseProxyTest, ConnectionWithBytesPastTheAnswerIsNotReused) {
  // Bytes behind a complete answer would be read as the start of the next one.
  TcpTestServer lan(ioc_.get_executor(), Scripted([](const std::string&) {
    // The body is the single "x". On a reused connection the 500 behind it would be taken for the
    // answer to the second request.
    return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 500 Stray\r\n\r\n";
  }));
  auto client = Connect(Proxy("http://" + lan.Address()));
  Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto r = co_await client.Receive();
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200u) << "request " << i;
      EXPECT_EQ(r->body, "x") << "request " << i;
    }
  }());
  // One connection per request, although nothing in the answer asked for a close.
  EXPECT_EQ(lan.Accepted(), 2);
}

TEST_F(ReverseProxyTest, StreamsBodiesBothWays) {
  // 3 MiB goes up as 48 chunks of 65536 bytes, and 5 MiB comes down as 40 pieces of 131072.
  constexpr std::size_t kUpload = 3 << 20;
  constexpr std::size_t kDownload = 5 << 20;
  std::size_t uploaded = 0;
  auto service = http::HandlerFunc([&](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    // The size differs from the client's 65536-byte chunks, so reads need not line up with chunk
    // borders.
    std::vector<std::byte> buf(70000);
    for (;;) {
      auto n = co_await req.body->Read(buf);
      if (!n || *n == 0) break;
      // The byte at offset k must be 'a' + k % 26, so offset 27 holds 'b'. Lost, repeated or
      // reordered data breaks the pattern. The running total is the offset of this read's first
      // byte and may grow only after the loop.
      for (std::size_t i = 0; i < *n; ++i) EXPECT_EQ(buf[i], std::byte('a' + (uploaded + i) % 26));
      uploaded += *n;
    }
    // The handler sets no Content-Length, which is why the client expects a chunked answer. It
    // writes only after the upload has ended, because the client does not read before then.
    std::string piece(1 << 17, 'd');  // divides kDownload
    for (std::size_t sent = 0; sent < kDownload; sent += piece.size())
      if (!co_await w.WriteString(piece)) co_return;
  });
  TcpTestServer lan(ioc_.get_executor(), Serving(service));
  auto client = Connect(Proxy("http://" + lan.Address()));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk;
    for (std::size_t at = 0; at < kUpload; at += 65536) {
      chunk.clear();
      for (std::size_t i = at; i < std::min(kUpload, at + 65536); ++i) chunk.push_back(char('a' + i % 26));
      char line[16];
      // Chunk sizes are written in hexadecimal, so 65536 becomes "10000".
      std::snprintf(line, sizeof line, "%zx\r\n", chunk.size());
      EXPECT_TRUE(co_await client.Send(std::string(line) + chunk + "\r\n"));
    }
    EXPECT_TRUE(co_await client.Send("0\r\n\r\n"));
    auto r = co_await client.Receive();
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200u);
    EXPECT_TRUE(r->chunked);
    EXPECT_EQ(r->body.size(), kDownload);
  }());
  EXPECT_EQ(uploaded, kUpload);
}

TEST_F(ReverseProxyTest, TransportFailuresAnswerBadGatewayOrCutTheAnswer) {
  struct Case {
    const char* name;
    // A lone "-" makes the service read the request and close without writing a byte.
    std::string answer;  // what the LAN service sends before closing; empty: nothing listens
    bool bad_gateway;    // else the client sees the answer cut short
  };
  // In the first three cases no valid answer head has arrived, so the proxy can still answer 502.
  // In the last two the 200 may already be on its way, so only a broken body can tell the client:
  // 1000 of 100000 bytes, or chunks without the closing zero chunk.
  const Case cases[] = {
      {"refused", "", true},
      {"garbage", "HELLO\r\n\r\n", true},
      {"closed before answering", "-", true},
      {"reset mid fixed-length body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'), false},
      {"reset mid chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    TcpTestServer lan(ioc_.get_executor(), [&c](engine::ConnPtr conn) -> asio::awaitable<void> {
      std::string buffered;
      if (co_await readHead(*conn, buffered) && c.answer != "-") (void)co_await conn->Write(bytes(c.answer));
      (void)conn->Close();
    });
    // The address is taken while the server is listening, then Stop leaves a port that refuses
    // connections.
    std::string address = lan.Address();
    if (c.answer.empty()) lan.Stop();
    auto client = Connect(Proxy("http://" + address));
    Run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto r = co_await client.Receive();
      if (c.bad_gateway) {
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 502u);
        EXPECT_EQ(r->body, "");
      } else {
        EXPECT_FALSE(r.has_value()) << "a cut answer must not look complete";
      }
    }());
    // Exactly one line per failure, including those in the middle of a body.
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_TRUE(log_[0].starts_with("http: proxy error: ")) << log_[0];
  }
}

// A service whose chunk framing never ends cannot make the proxy buffer it: the answer is cut
// once the framing passes its bound, and the service's writes stop being read.
TEST_F(ReverseProxyTest, EndlessChunkFramingOfTheServiceCutsTheAnswer) {
  // Ends the flood after 512 writes of 64 KiB, even if the proxy went on reading.
  constexpr std::size_t kFloodLimit = 32u << 20;
  std::size_t sent = 0;
  TcpTestServer lan(ioc_.get_executor(), [&sent](engine::ConnPtr conn) -> asio::awaitable<void> {
    std::string buffered;
    // The "1;" opens a chunk size line with an extension. The filler holds no line break, so that
    // line never ends and no chunk data ever begins.
    if (co_await readHead(*conn, buffered) &&
        co_await conn->Write(bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;"))) {
      // The write deadline ends a write that blocks because the proxy has stopped reading. Only
      // completed writes are added to the count.
      std::string filler(64 * 1024, 'a');
      (void)conn->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      while (sent < kFloodLimit && co_await conn->Write(bytes(filler))) sent += filler.size();
    }
    (void)conn->Close();
  });
  auto client = Connect(Proxy("http://" + lan.Address()));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = co_await client.Receive();
    EXPECT_FALSE(r.has_value()) << "a cut answer must not look complete";
  }());
  // What the socket buffers on both ends hold, not the whole flood.
  EXPECT_LT(sent, 16u << 20);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("http: chunk line too long"), std::string::npos) << log_[0];
}

TEST_F(ReverseProxyTest, ProtocolSwitchIsSplicedBothWays) {
  std::vector<std::string> heads;
  TcpTestServer lan(ioc_.get_executor(), [&](engine::ConnPtr conn) -> asio::awaitable<void> {
    std::string buffered;
    auto head = co_await readHead(*conn, buffered);
    if (!head) co_return;
    heads.push_back(*head);
    // Any request other than one for websocket is answered with a switch to h2c, which the second
    // half of the test uses as a mismatch.
    bool ws = head->find("Upgrade: websocket") != std::string::npos;
    // "hello" directly follows the head in the same write, so the proxy must pass on bytes it may
    // have read along with the 101.
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + std::string(ws ? "websocket" : "h2c") +
                         "\r\nConnection: Upgrade\r\n\r\nhello";
    if (!co_await conn->Write(bytes(answer))) co_return;
    // "ping" may have arrived with the request head and then sits in this buffer. Without this
    // write it would never be echoed, since the loop below only sees new reads.
    if (!buffered.empty()) (void)co_await conn->Write(bytes(buffered));
    char buf[1024];
    for (;;) {
      auto n = co_await conn->Read(std::as_writable_bytes(std::span(buf)));
      if (!n || !co_await conn->Write(std::as_bytes(std::span(buf, *n)))) break;
    }
    (void)conn->Close();
  });
  auto client = Connect(Proxy("http://" + lan.Address()));
  Run([&]() -> asio::awaitable<void> {
    // The first bytes of the new protocol travel in the same write as the request.
    EXPECT_TRUE(co_await client.Send(
        "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\nping"));
    auto r = co_await client.Receive();
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 101u);
    EXPECT_EQ(r->Field("Upgrade"), "websocket");
    EXPECT_EQ(r->Field("Keloway-Agent-Wan-Ip"), "203.0.113.7");
    // The greeting comes before the echo because the service writes it first.
    EXPECT_EQ(co_await client.ReadRaw(5), Result<std::string>("hello"));
    EXPECT_EQ(co_await client.ReadRaw(4), Result<std::string>("ping"));
    EXPECT_TRUE(co_await client.Send("more"));
    EXPECT_EQ(co_await client.ReadRaw(4), Result<std::string>("more"));
    (void)client.Conn().Close();
  }());
  ASSERT_EQ(heads.size(), 1u);
  // The client sent "keep-alive, Upgrade"; the service must see only "Upgrade".
  EXPECT_NE(heads[0].find("Connection: Upgrade\r\n"), std::string::npos) << heads[0];

  // A service that switches to another protocol than the one asked for is refused.
  auto other = Connect(Proxy("http://" + lan.Address()));
  // The client asks for "custom" and the service switches to h2c, so the proxy must answer 502 in
  // place of the 101.
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await other.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: custom\r\n\r\n"));
    auto r = co_await other.Receive();
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 502u);
  }());
}

TEST_F(ReverseProxyTest, CertificateCheckOfHttpsServiceFollowsInsecureFlag) {
  auto ctx = engine::net::NewServerTLSConfig("", "", "");
  ASSERT_TRUE(ctx.has_value());
  // Port 0 lets the system choose a free port. The socket listens from here on, so a connection
  // made before the accept loop runs waits in the backlog.
  asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  // The lambda itself is handed to co_spawn, not the coroutine it returns, so Asio keeps the
  // closure alive while the loop runs.
  asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(ioc_, [s = std::move(socket), c = *ctx]() mutable -> asio::awaitable<void> {
        asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(s), *c);
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUseTuple);
        if (hec) co_return;
        char buf[4096];
        (void)co_await tls.async_read_some(asio::buffer(buf), kUseTuple);
        std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret";
        (void)co_await asio::async_write(tls, asio::buffer(answer), kUseTuple);
      }, asio::detached);
    }
  }, asio::detached);
  // Both rounds use the same server and certificate, so the flag alone decides between the
  // service's 200 and a 502.
  for (bool insecure : {true, false}) {
    SCOPED_TRACE(insecure ? "insecure" : "verified");
    ReverseProxyOptions options;
    options.insecure = insecure;
    auto client = Connect(Proxy("https://127.0.0.1:" + std::to_string(port), options));
    Run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto r = co_await client.Receive();
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, insecure ? 200u : 502u);
      if (insecure) {
        EXPECT_EQ(r->body, "secret");
      }
    }());
  }
  acceptor.close();
}

}  // namespace
}  // namespace kyr::endpoint::reverse_proxy
