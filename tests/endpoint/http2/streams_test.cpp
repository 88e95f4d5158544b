// Stream-level behaviour of the HTTP/2 server, driven by a libnghttp2 client the test steers
// frame by frame.
#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include "h2_fixture.h"
#include "h2_test_client.h"

namespace kyr::endpoint::http2::test {
namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

class StreamsTest : public H2Fixture {
 protected:
  // The ALPN result is checked with EXPECT because ASSERT returns without a value and does not
  // compile in a function that returns a pointer.
  std::unique_ptr<H2TestClient> Connect() {
    auto client = std::make_unique<H2TestClient>(Port());
    EXPECT_EQ(client->Protocol(), "h2");
    return client;
  }
};

// ----- Request heads

struct HeadCase {
  const char* name;
  std::string method;
  std::string path;
  Headers headers;
  std::optional<std::string> body;
  int want_status;
  std::vector<std::string> want_lines;  // lines the handler's report must hold
  bool want_continue = false;           // a "100" came before the answer
};

// Joins the fixture, which already derives from a gtest test class, with the parameter interface
// alone; TestWithParam would bring in a second ::testing::Test base.
class RequestHeadTest : public StreamsTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(RequestHeadTest, ReachesTheHandler) {
  // The handler writes what it sees of the request as text, one fact per line, so a case can name
  // just the lines it cares about.
  Start(http::HandlerFunc([](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    std::string report = std::string(req.head.method_string()) + " " + std::string(req.Target()) + "\n";
    report += "host=" + std::string(req.Host()) + "\n";
    report += "length=" + (req.content_length ? std::to_string(*req.content_length) : "none") + "\n";
    report += std::string("chunked=") + (req.chunked ? "yes" : "no") + "\n";
    report += std::string("tls=") + (req.tls ? "yes" : "no") + "\n";
    for (const auto& f : req.head) {
      // The host already has its own line above, so it is left out of the field dump.
      if (f.name() != bhttp::field::host) report += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    }
    // The body is read after the head has been reported, up to 1 MiB. A failed read becomes part
    // of the report, so a mismatch shows its cause.
    auto body = co_await req.ReadBody(1 << 20);
    report += "body=" + (body ? *body : "error " + body.error().Text()) + "\n";
    co_await http::WriteResponse(w, report);
  }));
  const HeadCase& c = GetParam();
  auto client = Connect();
  auto id = client->Submit(c.method, c.path, c.headers, c.body);
  ASSERT_TRUE(client->PumpUntilClosed(id));
  auto& r = client->Get(id);
  EXPECT_EQ(r.status, c.want_status) << r.body;
  // The interim answer is looked for among all the received headers, since status is expected to
  // hold the final code, 200, even when a 100 came first.
  bool got_continue = std::ranges::count(r.headers, std::pair<std::string, std::string>(":status", "100")) > 0;
  EXPECT_EQ(got_continue, c.want_continue);
  for (const auto& line : c.want_lines) {
    // A report line is followed by a line break, while the 431 and 414 answers consist of the bare
    // text. The first comparison serves those, the search serves the reports.
    EXPECT_TRUE(r.body == line || r.body.find(line + "\n") != std::string::npos) << line << " in\n" << r.body;
  }
}

// Length and chunking go together: a GET without a body reports length=0, a body with
// content-length 5 reports 5, and a body without that header reports none and counts as chunked.
// The 40 KiB field and the 9 KiB path get different codes, and their bodies show that the
// handler's report was not sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeadTest,
    ::testing::ValuesIn(std::vector<HeadCase>{
        {"AuthorityIsTheHost", "GET", "/a/b?c=1", {{":authority", "example.test:8443"}, {"host", "other.test"}},
         std::nullopt, 200,
         {"GET /a/b?c=1", "host=example.test:8443", "length=0", "chunked=no", "tls=yes", "body="}},
        {"CookieCrumbsJoined", "GET", "/", {{"cookie", "a=1"}, {"cookie", "b=2"}}, std::nullopt, 200,
         {"Cookie: a=1; b=2"}},
        {"NamesInCanonicalSpelling", "GET", "/", {{"x-real-ip", "10.1.2.3"}, {"user-agent", "t"}}, std::nullopt, 200,
         {"X-Real-Ip: 10.1.2.3", "User-Agent: t"}},
        {"DeclaredLength", "POST", "/", {{"content-length", "5"}}, "hello", 200,
         {"length=5", "chunked=no", "body=hello"}},
        {"UnknownLengthIsChunked", "POST", "/", {}, "hello", 200, {"length=none", "chunked=yes", "body=hello"}},
        // The interim answer goes out when the handler first reads the body.
        {"ContinueBeforeTheBody", "POST", "/", {{"expect", "100-continue"}}, "hello", 200,
         {"Expect: 100-continue", "body=hello"}, true},
        {"HeaderTooLarge", "GET", "/", {{"x-big", std::string(40 * 1024, 'a')}}, std::nullopt, 431,
         {"431 Request Header Fields Too Large"}},
        {"PathTooLong", "GET", "/" + std::string(9 * 1024, 'p'), {}, std::nullopt, 414, {"414 URI Too Long"}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// ----- Answers

TEST_F(StreamsTest, StreamedAnswerArrivesAsItIsWritten) {
  // Holds the handler between its two writes, so the test can look at the stream while the answer
  // is provably unfinished.
  std::atomic<bool> go_on{false};
  Start(http::HandlerFunc([&](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.WriteString("first;");
    co_await w.Flush();
    co_await WaitForFlag(go_on);
    co_await w.WriteString("second");
  }));
  auto client = Connect();
  auto id = client->Submit("GET", "/");
  // "first;" has to arrive while the handler still waits for go_on. If the flush did not send it,
  // this wait would run out, because the flag is set only further down.
  ASSERT_TRUE(client->Pump([&] { return client->Get(id).body == "first;"; }));
  EXPECT_EQ(client->Get(id).status, 200);
  EXPECT_FALSE(client->Get(id).closed);
  go_on = true;
  ASSERT_TRUE(client->PumpUntilClosed(id));
  EXPECT_EQ(client->Get(id).body, "first;second");
  EXPECT_EQ(client->Get(id).error_code, NGHTTP2_NO_ERROR);
}

TEST_F(StreamsTest, SlowHandlerHoldsTheClientBack) {
  Http2Options small;
  // The connection window is four times the stream window. A stalled stream can fill 64 KiB of the
  // 256 KiB, which leaves room for the body of /quick on the same connection.
  small.stream_window = 64 * 1024;
  small.connection_window = 256 * 1024;
  std::atomic<bool> go_on{false};
  std::atomic<bool> paused{false};
  Start(http::HandlerFunc([&](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
          if (req.Path() == "/quick") co_return co_await http::WriteResponse(w, "quick");
          std::byte buf[16 * 1024];
          std::size_t total = 0;
          for (;;) {
            auto n = co_await req.body->Read(buf);
            if (!n || *n == 0) break;
            total += *n;
            // The handler sleeps once, after at least 16 KiB; paused then stays true, so the rest
            // of the body is read without another stop.
            if (!paused && total >= sizeof buf) {
              paused = true;
              co_await WaitForFlag(go_on);
            }
          }
          co_await http::WriteResponse(w, std::to_string(total));
        }),
        {}, small);
  auto client = Connect();
  const std::size_t size = 8 * 1024 * 1024;
  auto slow = client->Submit("POST", "/slow", {}, std::string(size, 'x'));
  ASSERT_TRUE(client->Pump([&] { return paused.load(); }));
  // While the handler sleeps, the client can send no more than the stream's window beyond
  // what was read: that is all the server holds for it.
  client->Pump([] { return false; }, 300ms);
  // The bound is 16 KiB read plus a 64 KiB window, 81920 bytes, out of the 8 MiB the client would
  // like to send.
  EXPECT_LE(client->Get(slow).sent, 16 * 1024 + small.stream_window);
  // Another stream of the same connection is not held up.
  auto quick = client->Submit("POST", "/quick", {}, "q");
  // go_on is still false here, so /quick has to finish while /slow is asleep.
  ASSERT_TRUE(client->PumpUntilClosed(quick, 5s));
  EXPECT_EQ(client->Get(quick).body, "quick");

  go_on = true;
  ASSERT_TRUE(client->PumpUntilClosed(slow, 30s));
  // The handler answers with its byte count, so equality shows that the pause lost nothing and
  // that the window opened again as reading went on.
  EXPECT_EQ(client->Get(slow).body, std::to_string(size));
}

TEST_F(StreamsTest, ResetInTheMiddleOfAnAnswerFailsTheHandlersWrites) {
  std::atomic<bool> ended{false};
  // A plain string suffices: the handler writes it before it sets ended, and the test reads it
  // only after it has seen ended.
  std::string write_error;
  Start(http::HandlerFunc([&](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (req.Path() == "/small") co_return co_await http::WriteResponse(w, "small");
    std::string chunk(16 * 1024, 'z');
    // The loop offers about 1.6 GB, 100000 times 16 KiB. It is meant to end through a failed
    // write, long before the count runs out.
    for (int i = 0; i < 100000; ++i) {
      auto wrote = co_await w.WriteString(chunk);
      if (!wrote) {
        write_error = wrote.error().Text();
        break;
      }
    }
    ended = true;
  }));
  auto client = Connect();
  auto id = client->Submit("GET", "/endless");
  // At least 32 KiB, two chunks' worth, must have arrived, so the reset hits an answer that is
  // under way and not one that has yet to begin.
  ASSERT_TRUE(client->Pump([&] { return client->Get(id).body.size() >= 32 * 1024; }));
  client->Reset(id, NGHTTP2_CANCEL);
  ASSERT_TRUE(WaitUntil([&] { return ended.load(); }));
  EXPECT_EQ(write_error, "http2: stream closed");
  // The connection goes on.
  auto next = client->Submit("GET", "/small");
  ASSERT_TRUE(client->PumpUntilClosed(next));
  EXPECT_EQ(client->Get(next).body, "small");
}

TEST_F(StreamsTest, BodyLostToAResetIsNotAnEnd) {
  std::atomic<bool> started{false};
  // Nothing sets this flag, so only cancellation can end the wait on it.
  std::atomic<bool> never{false};
  std::atomic<bool> read_done{false};
  std::string read_result;
  Start(http::HandlerFunc([&](http::Request& req, http::ResponseWriter&) -> asio::awaitable<void> {
    started = true;
    // The wait ends with the reset's cancellation, before the handler read what had arrived.
    co_await WaitForFlag(never);
    // "complete body" has 13 bytes, well below the limit of 1024, so an error here cannot come
    // from the size.
    auto body = co_await req.ReadBody(1024);
    read_result = body ? "body " + *body : "error " + body.error().Text();
    read_done = true;
  }));
  auto client = Connect();
  auto id = client->Submit("POST", "/", {}, "complete body");
  // body_open turns false once the client has sent its whole body. Together with started this puts
  // the reset after the last byte was sent and while the handler waits.
  ASSERT_TRUE(client->Pump([&] { return started.load() && !client->Get(id).body_open; }));
  client->Pump([] { return false; }, 50ms);  // the body reaches the server
  client->Reset(id, NGHTTP2_CANCEL);
  ASSERT_TRUE(WaitUntil([&] { return read_done.load(); }));
  // The bytes had arrived in full, yet the read reports the reset, so a handler cannot take a
  // cancelled upload for a finished one.
  EXPECT_EQ(read_result, "error http2: stream closed");
}

TEST_F(StreamsTest, ClientGoneEndsEveryHandler) {
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  Start(http::HandlerFunc([&](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> {
    ++started;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    // kUseTuple hands the error code back as a value. The cancelled wait therefore does not throw,
    // and the handler goes on to count it.
    auto [ec] = co_await forever.async_wait(kUseTuple);
    if (ec == asio::error::operation_aborted) ++cancelled;
  }));
  auto client = Connect();
  client->Submit("GET", "/a");
  client->Submit("GET", "/b");
  ASSERT_TRUE(client->Pump([&] { return started.load() == 2; }));
  // Destroying the client drops the connection with both streams still open.
  client.reset();
  ASSERT_TRUE(WaitUntil([&] { return Ended() == 1; }));
  // Read without a further wait: the connection may count as ended only after both of its handlers
  // have seen their cancellation.
  EXPECT_EQ(cancelled.load(), 2);
}

struct CutCase {
  const char* name;
  std::string path;
  int want_status;                // 0: no answer header came
  std::uint32_t want_error;       // how the stream ended
  // Compared only when want_error is NGHTTP2_NO_ERROR; the cases that end in a reset leave it
  // empty.
  std::string want_body;
};

class CutShortTest : public StreamsTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutShortTest, StreamEnds) {
  // One handler serves the whole table and picks the way it cuts the exchange short by path, so
  // each case needs only a path and the expected end.
  Start(http::HandlerFunc([](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto path = req.Path();
    if (path == "/hijack-after-answer") {
      // This text has been written when the hijack is tried, yet the case expects status 0:
      // nothing of the answer, not even its head, reaches the client before the reset.
      co_await w.WriteString("partial");
      auto conn = co_await w.Hijack();
      if (conn) co_await w.WriteString("hijacked?");
      co_return;
    }
    if (path == "/hijack-first") {
      auto conn = co_await w.Hijack();
      // The status is set after the refused hijack, so the 400 at the client shows that the
      // attempt did not commit an answer.
      w.WriteHeader(400);
      std::string text = conn ? "hijacked" : conn.error().Text();
      co_return co_await http::WriteResponse(w, text);
    }
    if (path == "/short") {
      // Declares 100 bytes and writes 10. The client gets the 200, then a reset in place of a
      // normal end, so it cannot take the short body for a whole one.
      w.Header().set(bhttp::field::content_length, "100");
      co_await w.WriteString("only ten..");
      co_return;
    }
    if (path == "/throw") {
      co_await w.WriteString("some");
      // The flush puts the 200 on the wire before the exception, which is why the case expects a
      // status as well as a reset.
      co_await w.Flush();
      throw std::runtime_error("handler fault");
    }
    if (path == "/answer-before-body") {
      w.WriteHeader(413);
      co_return co_await http::WriteResponse(w, "too large");
    }
  }));
  const CutCase& c = GetParam();
  auto client = Connect();
  std::optional<std::string> body;
  // Only this case sends a body, 1 MiB that the handler never reads. The others go out as a GET
  // without one.
  if (c.path == "/answer-before-body") body = std::string(1024 * 1024, 'b');
  auto id = client->Submit(body ? "POST" : "GET", c.path, {}, body);
  ASSERT_TRUE(client->PumpUntilClosed(id));
  auto& r = client->Get(id);
  EXPECT_EQ(r.status, c.want_status);
  EXPECT_EQ(r.error_code, c.want_error);
  // After a reset, how much of the body got through is a matter of timing, so only clean ends have
  // their text compared.
  if (c.want_error == NGHTTP2_NO_ERROR) {
    EXPECT_EQ(r.body, c.want_body);
  }
  // The connection serves on.
  auto next = client->Submit("GET", "/answer-before-body");
  ASSERT_TRUE(client->PumpUntilClosed(next));
  EXPECT_EQ(client->Get(next).status, 413);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutShortTest,
    ::testing::ValuesIn(std::vector<CutCase>{
        // HTTP/1.1 would close the connection here; HTTP/2 resets the stream.
        {"HijackAfterAnswerBegan", "/hijack-after-answer", 0, NGHTTP2_INTERNAL_ERROR, ""},
        {"FewerBytesThanDeclared", "/short", 200, NGHTTP2_INTERNAL_ERROR, ""},
        {"HandlerThrows", "/throw", 200, NGHTTP2_INTERNAL_ERROR, ""},
        // A refused hijack before any answer leaves the handler free to answer.
        {"HijackRefusedFirst", "/hijack-first", 400, NGHTTP2_NO_ERROR, "http.Hijacker interface is not supported"},
        // The whole answer goes out, then the client is told to stop sending its body.
        {"AnswerBeforeTheBody", "/answer-before-body", 413, NGHTTP2_NO_ERROR, "too large"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// ----- Connection

TEST_F(StreamsTest, ClientThatSpeaksNoHttp2IsDisconnected) {
  http::ServerOptions options;
  // Kept short, since the silent client can only be dropped by a timeout; the 5 s given to
  // WaitForClose leave ample room.
  options.header_timeout = 200ms;
  Start(http::HandlerFunc([](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> { co_return; }),
        options);
  // Garbage instead of the preface, and a client that says nothing at all.
  for (bool garbage : {true, false}) {
    H2TestClient raw(Port(), false);
    ASSERT_TRUE(raw.Connected());
    // Both clients settle on h2 during the TLS handshake, so the server expects the HTTP/2 preface
    // from them.
    ASSERT_EQ(raw.Protocol(), "h2");
    if (garbage) raw.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    EXPECT_TRUE(raw.WaitForClose(got, 5s)) << (garbage ? "garbage" : "silence");
    // The garbage is a well-formed HTTP/1.1 request. It must not be answered in that protocol once
    // h2 was agreed.
    EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos);
  }
  EXPECT_TRUE(WaitUntil([&] { return Ended() == 2; }));
}

TEST_F(StreamsTest, ProtocolErrorEndsTheConnectionWithGoaway) {
  Start(http::HandlerFunc([](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> { co_return; }));
  // The frames sent below contain zero bytes, so their literals carry the s suffix, which keeps
  // the full length; a plain C string would end at the first zero. Each frame starts with 9 bytes:
  // the empty SETTINGS is just that header, and the DATA frame adds the single byte x.
  H2TestClient raw(Port(), false);
  ASSERT_TRUE(raw.Connected());
  using namespace std::string_literals;
  // The preface with empty SETTINGS, then DATA on stream 0, which no stream can carry.
  raw.WriteRaw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s + "\0\0\0\x04\0\0\0\0\0"s + "\0\0\x01\0\0\0\0\0\0x"s);
  std::string got;
  ASSERT_TRUE(raw.WaitForClose(got, 5s));
  std::optional<std::uint32_t> goaway_error;
  // Walks the received bytes frame by frame: 3 bytes of length, then type, flags and a 4-byte
  // stream number, then the payload. The condition stops the walk when less than a whole frame
  // header is left.
  for (std::size_t at = 0; at + 9 <= got.size();) {
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended and
    // spoiling the shifts.
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(got[i])); };
    std::size_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
    // A GOAWAY payload starts with the last stream number in bytes 9 to 12, followed by the error
    // code in bytes 13 to 16. Hence 17 bytes must be present before the code is read.
    if (byte(at + 3) == NGHTTP2_GOAWAY && at + 9 + 8 <= got.size())
      goaway_error = byte(at + 13) << 24 | byte(at + 14) << 16 | byte(at + 15) << 8 | byte(at + 16);
    // The length excludes the frame header: a GOAWAY with 8 bytes of payload moves the position by
    // 17.
    at += 9 + length;
  }
  EXPECT_EQ(goaway_error, NGHTTP2_PROTOCOL_ERROR);
}

TEST_F(StreamsTest, IdleConnectionIsAskedToGo) {
  http::ServerOptions options;
  options.idle_timeout = 200ms;
  Start(http::HandlerFunc([](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
          co_await http::WriteResponse(w, "ok");
        }),
        options);
  auto client = Connect();
  auto id = client->Submit("GET", "/");
  ASSERT_TRUE(client->PumpUntilClosed(id));
  EXPECT_TRUE(client->Pump([&] { return client->Ended(); }, 5s));
  EXPECT_EQ(client->GoawayError(), NGHTTP2_NO_ERROR);
  // The GOAWAY names the finished request as the last one handled, so the client knows that it was
  // not dropped.
  EXPECT_EQ(client->GoawayLastStream(), id);
}

TEST_F(StreamsTest, ShutdownLetsStreamsInProgressFinish) {
  std::atomic<bool> started{false};
  std::atomic<bool> go_on{false};
  Start(http::HandlerFunc([&](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    started = true;
    co_await WaitForFlag(go_on);
    co_await http::WriteResponse(w, "finished");
  }));
  auto client = Connect();
  auto id = client->Submit("GET", "/");
  ASSERT_TRUE(client->Pump([&] { return started.load(); }));
  server_->Close();
  // The handler is still held by go_on, so the GOAWAY has to go out at shutdown and not after the
  // last stream ends.
  ASSERT_TRUE(client->Pump([&] { return client->GoawayError().has_value(); }));
  EXPECT_EQ(*client->GoawayError(), NGHTTP2_NO_ERROR);
  EXPECT_EQ(client->GoawayLastStream(), id);
  go_on = true;
  ASSERT_TRUE(client->PumpUntilClosed(id));
  EXPECT_EQ(client->Get(id).body, "finished");
  // With its only stream finished, the connection closes by itself; the test does nothing more to
  // end it.
  EXPECT_TRUE(client->Pump([&] { return client->Ended(); }, 5s));
}

TEST_F(StreamsTest, ShutdownGraceIsBounded) {
  Http2Options quick;
  // The handler would sleep for an hour, so within the 5 s allowed below only the end of this
  // grace period can finish the connection.
  quick.shutdown_grace = 100ms;
  std::atomic<bool> started{false};
  std::atomic<int> cancelled{0};
  Start(http::HandlerFunc([&](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> {
          started = true;
          asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
          auto [ec] = co_await forever.async_wait(kUseTuple);
          if (ec == asio::error::operation_aborted) ++cancelled;
        }),
        {}, quick);
  auto client = Connect();
  client->Submit("GET", "/");
  ASSERT_TRUE(client->Pump([&] { return started.load(); }));
  server_->Close();
  EXPECT_TRUE(client->Pump([&] { return client->Ended(); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return Ended() == 1; }));
  // The handler was woken by cancellation and ran on to its end; it was not simply abandoned with
  // the connection.
  EXPECT_EQ(cancelled.load(), 1);
}

}  // namespace
}  // namespace kyr::endpoint::http2::test
