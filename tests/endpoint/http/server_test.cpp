/*
 * Drives the HTTP server over in-memory connections, with a client that sends raw request bytes
 * and checks the parsed or raw answers. A typical test connects a handler, runs a client
 * coroutine, and then checks that the server side has ended or what it logged. Together the tests
 * cover message framing, rejected heads, limits on endless input, timeouts, hijacking and closing.
 * Many send a further request or read to the end of the stream, because that shows whether the
 * connection was kept or dropped.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/http_server_fixture.h"

namespace kyr::endpoint::http {
namespace {

using namespace std::chrono_literals;

// Answers "<method> <target> <body>" after reading the whole body.
HandlerPtr EchoHandler() {
  return HandlerFunc([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    // Bodies are capped at 1 MiB. A read error is put in angle brackets in the answer, which lets
    // a test see from the client what the handler was told.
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
    // Three requests in one write: a fixed-length body, a chunked body (with an extension and a
    // trailer) and an unread body in front of a HEAD; each answer must come in order with its own
    // framing.
    EXPECT_TRUE(co_await client.Send(
        "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        "PUT /b?q=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n"
        "X-Trailer: t\r\n\r\n"
        "HEAD /c HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = co_await client.Receive();
    EXPECT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200u);
    EXPECT_EQ(a->body, "POST /a hello");
    // "POST /a hello" is 4 + 1 + 2 + 1 + 5 = 13 bytes.
    EXPECT_EQ(a->Field("Content-Length"), "13");
    EXPECT_TRUE(a->keep_alive);
    EXPECT_FALSE(a->Field("Date").empty());
    auto b = co_await client.Receive();
    EXPECT_EQ(b->body, "PUT /b?q=1 abcde");
    // The length below is that of "HEAD /c ", 8 bytes with the trailing space before an empty
    // body. Those bytes are never sent, so a client that waited for them would take the next
    // answer for this body.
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
  // Every seventh byte gets a letter that changes with its position (a, h, o, v, c and so on), so
  // a piece that is lost, repeated or swapped is unlikely to compare equal.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
  auto client = Connect(HandlerFunc([&big](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    // Written in uneven pieces to cross the server's buffer limits.
    for (std::size_t at = 0; at < big.size();) {
      // Starting at 0, the offsets give pieces of 100, 30000, 30000, 30000 and 9900 bytes, a small
      // write followed by large ones.
      std::size_t n = std::min<std::size_t>(big.size() - at, at % 3 == 0 ? 100 : 30000);
      EXPECT_TRUE(co_await w.WriteString(std::string_view(big).substr(at, n)));
      at += n;
    }
  }));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
                                     "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The second answer proves the skip: had the ten unread body bytes stayed in the stream, they
    // would have been parsed as the start of the next request line.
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
    // Flushing sends the head before the body's length is known. Without it, the server can still
    // count the two bytes, send a length and keep the connection open.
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
  // Set if the handler is ever entered; a rejected head must be answered by the server itself.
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
    // Nothing may follow the error answer. In the cases with a second request behind the bad head,
    // this shows that those bytes were not served as a request.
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
        // A body whose last coding is not chunked has no end the server can find; read as empty,
        // it would be parsed as the next request.
        RejectCase{"ChunkedNotLast",
                   "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
                   "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
                   400},
        RejectCase{"CodingWithoutChunked",
                   "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", 400},
        RejectCase{"CodingBesideLength",
                   "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400},
        RejectCase{"LongRequestLine", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        RejectCase{"LargeHeaders",
                   "GET / HTTP/1.1\r\nHost: x\r\n" + [] {
                     std::string h;
                     // Each line is a little over 1000 bytes, so 40 of them make about 40 KB of
                     // headers while no single line is extreme.
                     for (int i = 0; i < 40; ++i) h += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
                     return h;
                   }() + "\r\n",
                   431}),
    [](const auto& info) { return std::string(info.param.name); });

// Chunked framing that never ends: the server must stop reading it after a bounded amount,
// whether the handler reads the body or answers without it (and the server skips it).
struct EndlessFramingCase {
  const char* name;
  std::string start;  // sent after the head, then `fill` without end
  char fill;
  bool handler_reads;
  std::string error;  // what a reading handler is told
};

class ServerEndlessFramingTest : public ServerFixture, public ::testing::WithParamInterface<EndlessFramingCase> {};

TEST_P(ServerEndlessFramingTest, StopsReadingAndCloses) {
  const auto& c = GetParam();
  // The reading handler reports the framing error in its body; the other answers 204 at once and
  // leaves the endless body for the server to deal with.
  auto client = Connect(c.handler_reads ? EchoHandler()
                                        : HandlerFunc([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
                                            w.WriteHeader(204);
                                            co_return;
                                          }));
  // Stops the flood at 16 MiB so that the test ends even if the server goes on reading. The pass
  // mark is the lower 4 MiB checked after the loop.
  constexpr std::size_t kFloodLimit = 16 << 20;
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start));
    std::string filler(64 * 1024, c.fill);
    std::size_t sent = 0;
    while (sent < kFloodLimit && co_await client.Send(filler)) sent += filler.size();
    // The in-memory pipe holds 1 MiB; past that the client only writes what the server reads.
    CO_ASSERT_TRUE(sent < 4u << 20);
    // The answer must still arrive although the client's last write failed, so the server has to
    // send it before it closes.
    auto r = co_await client.Receive();
    CO_ASSERT_TRUE(r.has_value());
    if (c.handler_reads) {
      EXPECT_EQ(r->body, "POST / <" + c.error + ">");
    } else {
      EXPECT_EQ(r->status, 204u);
    }
    EXPECT_EQ(co_await client.ReadToEnd(), "");
  }());
  EXPECT_TRUE(ServerEnds());
}

// The cases stop in different parts of the framing: a chunk extension, the size digits and a
// trailer value. Endless zeros keep the chunk size at 0, so a check on the size's value would not
// catch them; the length of the line has to be bounded. TrailerUnread sends one complete chunk
// first, so the skipping passes through data before it meets the trailer.
INSTANTIATE_TEST_SUITE_P(
    Chunked, ServerEndlessFramingTest,
    ::testing::Values(
        EndlessFramingCase{"ExtensionUnread", "1;", 'a', false, ""},
        EndlessFramingCase{"ExtensionRead", "1;", 'a', true, "http: chunk line too long"},
        EndlessFramingCase{"SizeLineUnread", "", '0', false, ""},
        EndlessFramingCase{"TrailerUnread", "1\r\nx\r\n0\r\nX-Long: ", 'v', false, ""},
        EndlessFramingCase{"TrailerRead", "0\r\nX-Long: ", 'v', true, "http: trailer too large"}),
    [](const auto& info) { return std::string(info.param.name); });

// Framing elements near their limits are still served, and the connection stays open.
TEST_F(ServerFixture, LongChunkExtensionsAndTrailersWithinLimitsAreServed) {
  auto client = Connect(EchoHandler());
  Run([&]() -> asio::awaitable<void> {
    std::string trailers;
    // Thirty trailers of about 1000 bytes come to roughly 30 KB in total, next to a chunk line of
    // about 4 KB below.
    for (int i = 0; i < 30; ++i) trailers += "X-T" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
    EXPECT_TRUE(co_await client.Send("POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "2;x=" + std::string(4000, 'e') + "\r\nok\r\n0\r\n" + trailers + "\r\n"
                                     "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = co_await client.Receive();
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body, "POST /t ok");
    // The next request is answered only if the server found the exact end of the trailers.
    auto b = co_await client.Receive();
    CO_ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->body, "GET /next ");
  }());
}

TEST_F(ServerFixture, SlowClientIsDisconnected) {
  ServerOptions options;
  options.header_timeout = 100ms;
  options.idle_timeout = 300ms;
  auto client = Connect(EchoHandler(), options);
  Run([&]() -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    // The head breaks off inside a header name and nothing more is sent, so the server has to end
    // the wait by itself. The lower bound is the header timeout of 100 ms; the upper one leaves
    // room for a slow machine.
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHo"));
    EXPECT_EQ(co_await client.ReadToEnd(), "");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 2s);
  }());
}

// A head trickled in one byte at a time is timed as a whole from its first byte: each byte
// must not buy the client another period.
// An unread body is skipped only up to a bound counted on the wire: chunk framing that carries
// next to no body bytes costs as much to read as body bytes do.
TEST_F(ServerFixture, SkippingAnUnreadBodyCountsItsFraming) {
  auto client = Connect(HandlerFunc([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.WriteHeader(204);
    co_return;
  }));
  Run([&]() -> asio::awaitable<void> {
    std::string chunks;
    // Each chunk carries one body byte in 3007 bytes on the wire, so the whole body is 100 bytes
    // long but costs about 300 KB to skip.
    for (int i = 0; i < 100; ++i) chunks += "1;" + std::string(3000, 'e') + "\r\nx\r\n";
    EXPECT_TRUE(co_await client.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks +
                                     "0\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = co_await client.Receive();
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 204u);
    // The 204 has already been received, so a failed second read means that the connection was
    // closed and "/next" was not served.
    EXPECT_FALSE(co_await client.Receive()) << "a 300 KB body was skipped to serve the next request";
  }());
  EXPECT_TRUE(ServerEnds());
}

TEST_F(ServerFixture, TrickledHeadIsCutOffOnceTheHeaderTimeOutPasses) {
  ServerOptions options;
  options.header_timeout = 200ms;
  auto client = Connect(EchoHandler(), options);
  Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto start = std::chrono::steady_clock::now();
    // The head is left open in the middle of a header value, so each byte sent later is valid
    // input and the request never completes.
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    bool cut_off = false;
    // Pauses of 20 ms are far below the 200 ms timeout, so a timer restarted by each byte would
    // never fire. The 150 rounds take at least 3 s, past the 1500 ms bound, and so the loop ends
    // even if the server never cuts the client off.
    for (int i = 0; i < 150 && !cut_off; ++i) {
      asio::steady_timer pause(ex, 20ms);
      co_await pause.async_wait(kUseTuple);
      // A failed write is how the client learns that the server has closed.
      cut_off = !co_await client.Send("v");
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(cut_off);
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 1500ms);
    EXPECT_EQ(co_await client.ReadToEnd(), "");
  }());
  EXPECT_TRUE(ServerEnds());
}

TEST_F(ServerFixture, IdleKeepAliveConnectionIsClosed) {
  ServerOptions options;
  options.idle_timeout = 100ms;
  auto client = Connect(EchoHandler(), options);
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Taking the whole answer first leaves the connection between requests, where the idle timeout
    // applies and no header is pending.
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
    // A read may return any part of the stream, so the loop echoes what it gets before it looks
    // for "bye". That way the closing word is echoed too.
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      (void)co_await (*conn)->Write(std::span(buf, *n));
      if (std::string_view(reinterpret_cast<char*>(buf), *n).ends_with("bye")) break;
    }
    // After the hijack the connection belongs to the handler, so the response writer must refuse
    // further output; otherwise "late" would land in the raw stream.
    EXPECT_FALSE(co_await w.WriteString("late"));
    (void)(*conn)->Close();
  }));
  Run([&]() -> asio::awaitable<void> {
    // "early " travels in the same write as the head, so the server may have read it already. The
    // hijacked connection must hand out such bytes before new ones, which the final "early bye"
    // confirms.
    EXPECT_TRUE(co_await client.Send(
        "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: echo\r\n\r\nearly "));
    // After a 101 the bytes are no longer HTTP, so the client stops at the end of the head and
    // leaves the rest for the raw read.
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
    // Never reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // by the call itself, not while the server awaits the handler.
    co_return;
  }));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // No error answer is sent: the client sees the stream end without a single byte.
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
    // The interim answer is exactly 25 bytes, 21 for the status line and 4 for the two line ends.
    // It is read raw because the real answer comes later, and the body is held back until it
    // arrives, as a client that sends Expect would do.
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
    // Seven bytes exceed the declared four, so the write is refused whole. It must not use up any
    // of the allowance either, since the two-byte write after it still succeeds.
    EXPECT_FALSE(co_await w.WriteString("toolong"));
    EXPECT_TRUE(co_await w.WriteString("ab"));
  }));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Two bytes of four: the client can only learn the body ended when the server closes.
    auto raw = co_await client.ReadToEnd();
    // "ab" directly after the blank line shows that no part of the refused write went out.
    EXPECT_TRUE(raw.ends_with("\r\n\r\nab")) << raw;
  }());
  EXPECT_TRUE(ServerEnds());
}

// Connections past the bound are closed at once; the open ones are served as before, and a
// slot that frees up takes a new connection again.
TEST_F(ServerFixture, ConnectionsPastTheBoundAreClosedAtOnce) {
  ServerOptions options;
  options.max_connections = 2;
  // This test builds the server itself to open several connections on it, so it also has to route
  // the error log into errors_.
  options.error_log = [this](std::string_view line) { errors_.emplace_back(line); };
  server_ = Server::Make(EchoHandler(), options);
  int ended = 0;
  auto open = [&] {
    auto [client, served] = test::MakeStreamPair(ioc_.get_executor());
    // The completion callback counts finished connections, which lets the test wait until a slot
    // has really been given back.
    asio::co_spawn(ioc_, server_->ServeConn(served), [&ended](std::exception_ptr) { ++ended; });
    return test::HttpTestClient(client);
  };
  // The order matters: the first two take both slots, so the third is the one past the bound.
  auto a = open();
  auto b = open();
  auto excess = open();
  Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto served = [](test::HttpTestClient& client) -> asio::awaitable<bool> {
      if (!co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) co_return false;
      auto r = co_await client.Receive();
      co_return r && r->body == "GET / ";
    };
    EXPECT_EQ(co_await excess.ReadToEnd(), "");
    EXPECT_TRUE(co_await served(a));
    EXPECT_TRUE(co_await served(b));
    (void)a.Conn().Close();
    // Closing the client end does not free the slot at once, because the server has to notice it
    // first. The wait lasts about 1 s at least before giving up, and two ends are expected: the
    // excess connection and a.
    for (int i = 0; i < 200 && ended < 2; ++i) {
      asio::steady_timer pause(ex, 5ms);
      co_await pause.async_wait(kUseTuple);
    }
    EXPECT_EQ(ended, 2);
    auto c = open();
    EXPECT_TRUE(co_await served(c));
    // The connection that stayed open throughout must still be served after its neighbours came
    // and went.
    EXPECT_TRUE(co_await served(b));
  }());
  // One refused connection leaves one line in the log, and reopening within the bound adds none.
  EXPECT_EQ(errors_, std::vector<std::string>{"http: too many open connections (2); closing new ones"});
}

TEST_F(ServerFixture, CloseEndsOpenConnections) {
  auto client = Connect(EchoHandler());
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The answer is received before Close, so the server is shut down with a connection that is
    // open but has no request in progress.
    EXPECT_TRUE(co_await client.Receive());
    server_->Close();
    EXPECT_EQ(co_await client.ReadToEnd(), "");
  }());
  EXPECT_TRUE(ServerEnds());
}

}  // namespace
}  // namespace kyr::endpoint::http
