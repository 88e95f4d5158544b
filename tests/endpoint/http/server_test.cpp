#include <gtest/gtest.h>

#include <string>

#include "support/http_server_fixture.h"

namespace kyr::endpoint::http {
namespace {

using namespace std::chrono_literals;

// Answers "<method> <target> <body>" after reading the whole body.
HandlerPtr EchoHandler() {
  return HandlerFunc([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await req.ReadBody(1 << 20);
    std::string text = std::string(req.head.method_string()) + " " + std::string(req.Target()) + " " +
                       (body ? *body : "<" + body.error().Text() + ">");
    w.Header().set(bhttp::field::content_type, "text/plain");
    co_await WriteResponse(w, text);
  });
}

TEST_F(ServerFixture, PipelinedRequestsAnswerInOrderOnOneConnection) {
  auto client = Connect(EchoHandler());
  Run([&]() -> asio::awaitable<void> {
    // Three requests in one write: a fixed-length body, a chunked body and an unread body
    // in front of a HEAD; each answer must come in order with its own framing.
    EXPECT_TRUE(co_await client.Send(
        "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        "PUT /b?q=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
        "HEAD /c HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = co_await client.Receive();
    EXPECT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200u);
    EXPECT_EQ(a->body, "POST /a hello");
    EXPECT_EQ(a->Field("Content-Length"), "13");
    EXPECT_TRUE(a->keep_alive);
    EXPECT_FALSE(a->Field("Date").empty());
    auto b = co_await client.Receive();
    EXPECT_EQ(b->body, "PUT /b?q=1 abcde");
    auto c = co_await client.Receive(/*head_only=*/true);
    EXPECT_EQ(c->status, 200u);
    EXPECT_EQ(c->Field("Content-Length"), "8");  // what a GET would have carried
    // The connection is still open for a fourth request.
    EXPECT_TRUE(co_await client.Send("GET /d HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto d = co_await client.Receive();
    EXPECT_EQ(d->body, "GET /d ");
  }());
}

TEST_F(ServerFixture, UnreadBodyIsSkippedAndLongResponseIsChunked) {
  std::string big(100000, 'z');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
  auto client = Connect(HandlerFunc([&big](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    // Written in uneven pieces to cross the server's buffer limits.
    for (std::size_t at = 0; at < big.size();) {
      std::size_t n = std::min<std::size_t>(big.size() - at, at % 3 == 0 ? 100 : 30000);
      EXPECT_TRUE(co_await w.WriteString(std::string_view(big).substr(at, n)));
      at += n;
    }
  }));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
                                     "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
      auto r = co_await client.Receive();
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(r->chunked);
      EXPECT_EQ(r->body, big);
    }
  }());
}

TEST_F(ServerFixture, HttpOneZeroClientGetsLengthOrClose) {
  auto client = Connect(HandlerFunc([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (req.Path() == "/flush") co_await w.Flush();
    co_await WriteResponse(w, "ok");
  }));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto a = co_await client.Receive();
    EXPECT_EQ(a->body, "ok");
    EXPECT_EQ(a->Field("Connection"), "keep-alive");
    // A streamed body cannot be chunked for HTTP/1.0: it ends with the connection.
    EXPECT_TRUE(co_await client.Send("GET /flush HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto b = co_await client.Receive();
    EXPECT_EQ(b->body, "ok");
    EXPECT_EQ(b->Field("Connection"), "close");
  }());
  EXPECT_TRUE(ServerEnds());
}

struct RejectCase {
  const char* name;
  std::string request;
  unsigned status;
};

class ServerRejectTest : public ServerFixture, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(ServerRejectTest, AnswersAndCloses) {
  bool served = false;
  auto client = Connect(HandlerFunc([&](Request&, ResponseWriter&) -> asio::awaitable<void> {
    served = true;
    co_return;
  }));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send(GetParam().request));
    auto r = co_await client.Receive();
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->status, GetParam().status);
    EXPECT_EQ(r->Field("Connection"), "close");
    EXPECT_EQ(co_await client.ReadToEnd(), "");
  }());
  EXPECT_FALSE(served);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, ServerRejectTest,
    ::testing::Values(
        RejectCase{"Garbage", "HELLO\r\n\r\n", 400},
        RejectCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n", 400},
        RejectCase{"LengthAndChunked",
                   "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        RejectCase{"BadLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
        RejectCase{"LongRequestLine", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        RejectCase{"LargeHeaders",
                   "GET / HTTP/1.1\r\nHost: x\r\n" + [] {
                     std::string h;
                     for (int i = 0; i < 40; ++i) h += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
                     return h;
                   }() + "\r\n",
                   431}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerFixture, SlowClientIsDisconnected) {
  ServerOptions options;
  options.header_timeout = 100ms;
  options.idle_timeout = 300ms;
  auto client = Connect(EchoHandler(), options);
  Run([&]() -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHo"));
    EXPECT_EQ(co_await client.ReadToEnd(), "");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 2s);
  }());
}

TEST_F(ServerFixture, IdleKeepAliveConnectionIsClosed) {
  ServerOptions options;
  options.idle_timeout = 100ms;
  auto client = Connect(EchoHandler(), options);
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(co_await client.Receive());
    EXPECT_EQ(co_await client.ReadToEnd(), "");
  }());
  EXPECT_TRUE(ServerEnds());
}

TEST_F(ServerFixture, HijackHandsOverConnectionWithBytesReadAhead) {
  auto client = Connect(HandlerFunc([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    EXPECT_TRUE(req.IsUpgrade());
    w.Header().set(bhttp::field::connection, "Upgrade");
    w.Header().set(bhttp::field::upgrade, "echo");
    w.WriteHeader(101);
    auto conn = co_await w.Hijack();
    EXPECT_TRUE(conn.has_value());
    // Echo until the client closes, then write after the writer is gone.
    std::byte buf[64];
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      (void)co_await (*conn)->Write(std::span(buf, *n));
      if (std::string_view(reinterpret_cast<char*>(buf), *n).ends_with("bye")) break;
    }
    EXPECT_FALSE(co_await w.WriteString("late"));
    (void)(*conn)->Close();
  }));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send(
        "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: echo\r\n\r\nearly "));
    auto r = co_await client.Receive(/*head_only=*/true);
    EXPECT_EQ(r->status, 101u);
    EXPECT_EQ(r->Field("Upgrade"), "echo");
    EXPECT_EQ(r->Field("Content-Length"), "");
    EXPECT_EQ(r->Field("Transfer-Encoding"), "");
    EXPECT_TRUE(co_await client.Send("bye"));
    EXPECT_EQ(co_await client.ReadToEnd(), "early bye");
  }());
}

TEST_F(ServerFixture, HandlerExceptionIsLoggedAndDropsConnection) {
  auto client = Connect(HandlerFunc([](Request&, ResponseWriter&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(co_await client.ReadToEnd(), "");
  }());
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "http: panic serving pipe-a: boom");
}

TEST_F(ServerFixture, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  auto client = Connect(EchoHandler());
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send(
        "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    auto cont = co_await client.ReadRaw(25);
    EXPECT_EQ(*cont, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(co_await client.Send("data"));
    auto r = co_await client.Receive();
    EXPECT_EQ(r->body, "POST /up data");
  }());
}

TEST_F(ServerFixture, DeclaredLengthIsEnforced) {
  auto client = Connect(HandlerFunc([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().set(bhttp::field::content_length, "4");
    EXPECT_FALSE(co_await w.WriteString("toolong"));
    EXPECT_TRUE(co_await w.WriteString("ab"));
  }));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Two bytes of four: the client can only learn the body ended when the server closes.
    auto raw = co_await client.ReadToEnd();
    EXPECT_TRUE(raw.ends_with("\r\n\r\nab")) << raw;
  }());
  EXPECT_TRUE(ServerEnds());
}

TEST_F(ServerFixture, CloseEndsOpenConnections) {
  auto client = Connect(EchoHandler());
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(co_await client.Receive());
    server_->Close();
    EXPECT_EQ(co_await client.ReadToEnd(), "");
  }());
  EXPECT_TRUE(ServerEnds());
}

}  // namespace
}  // namespace kyr::endpoint::http
