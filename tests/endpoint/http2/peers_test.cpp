// curl and nghttp, real HTTP/2 clients, against the agent's TLS listener.
#include <gtest/gtest.h>

#include <fstream>

#include "h2_fixture.h"
#include "peer_tools.h"

namespace kyr::endpoint::http2::test {
namespace {


// 6303801 bytes: neither a multiple of the 10000-byte pieces (the last one is 3801) nor of
// HTTP/2's default 16384-byte frames.
constexpr std::size_t kLarge = 6 * 1024 * 1024 + 12345;

// Each test starts the routes and runs a real client against them, then compares its output and
// the count of HTTP/2 requests.
class PeersTest : public H2Fixture {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which copes with a listener and server that were never
    // started.
    if (!Installed("curl") || !Installed("nghttp")) GTEST_SKIP() << "curl or nghttp (nghttp2-client) is not installed";
  }

  // Every handler counts the requests that came over HTTP/2.
  void StartRoutes(http::ServerOptions options = {}) {
    // Filled before Start, because the I/O threads read it without a lock.
    large_ = Pattern(kLarge);
    Start(http::HandlerFunc([this](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
            // The version is major times ten plus minor, so 20 is HTTP/2 and 11 is HTTP/1.1.
            if (req.head.version() == 20) ++http2_requests_;
            if (req.Path() == "/small") co_return co_await http::WriteResponse(w, "hello h2\n");
            if (req.Path() == "/large") {
              // Written in pieces that do not match the frame size, without a length.
              for (std::size_t at = 0; at < large_.size(); at += 10000) {
                // A failed write ends the handler, since the rest could not be delivered.
                if (!co_await w.WriteString(std::string_view(large_).substr(at, 10000))) co_return;
              }
              co_return;
            }
            // Sends each piece back before reading the next, so the body flows both ways on one
            // stream and is never held whole.
            if (req.Path() == "/echo") {
              std::byte buf[32 * 1024];
              for (;;) {
                auto n = co_await req.body->Read(buf);
                if (!n || *n == 0) co_return;
                if (!co_await w.Write(std::span(buf, *n))) co_return;
              }
            }
            if (req.Path() == "/together") {
              // Answers only once all the requests of the test are in: they must run at once.
              ++arrived_;
              asio::steady_timer timer(co_await asio::this_coro::executor);
              // Gives up after 2500 waits of 2 ms, about five seconds, so requests served one by
              // one end in "alone" and not in a hang.
              for (int i = 0; i < 2500 && arrived_.load() < kTogether; ++i) {
                timer.expires_after(std::chrono::milliseconds(2));
                co_await timer.async_wait(kUseTuple);
              }
              co_return co_await http::WriteResponse(w, arrived_.load() >= kTogether ? "together\n" : "alone\n");
            }
            w.WriteHeader(404);
          }),
          std::move(options));
  }

  static constexpr int kTogether = 8;
  std::string large_;
  // Atomic because handlers run on two I/O threads.
  std::atomic<int> http2_requests_{0};
  std::atomic<int> arrived_{0};
  kyr::test::TempDir files_;
};

TEST_F(PeersTest, CurlGetsSmallAndLargeAnswers) {
  StartRoutes();
  // `-w` prints the version after the body, hence the "|2" expected below.
  auto small = Curl({"--http2", "-w", "|%{http_version}", Url("/small")});
  EXPECT_EQ(small.out, "hello h2\n|2") << small.err;
  auto large = Curl({"--http2", Url("/large")});
  EXPECT_EQ(large.out.size(), kLarge) << large.err;
  // Comparing digests keeps a failure message short where the bodies would fill megabytes.
  EXPECT_EQ(Sha256(large.out), Sha256(large_));
  EXPECT_EQ(http2_requests_.load(), 2);
}

TEST_F(PeersTest, NghttpGetsSmallAndLargeAnswers) {
  StartRoutes();
  auto small = Nghttp({Url("/small")});
  EXPECT_EQ(small.out, "hello h2\n") << small.err;
  // nghttp keeps HTTP/2's initial 64 KiB windows: the answer moves only as it opens them.
  auto large = Nghttp({Url("/large")});
  EXPECT_EQ(large.out.size(), kLarge) << large.err;
  EXPECT_EQ(Sha256(large.out), Sha256(large_));
  EXPECT_EQ(http2_requests_.load(), 2);
}

TEST_F(PeersTest, LargeBodiesAreEchoed) {
  StartRoutes();
  // Another seed than `large_` has, so that an answer from the wrong source would not match.
  auto body = Pattern(kLarge, 7);
  auto file = files_.Path() / "body.bin";
  // The temporary stream closes at the end of the statement, so the file is complete before curl
  // opens it.
  std::ofstream(file, std::ios::binary) << body;

  auto by_curl = Curl({"--http2", "--data-binary", "@" + file.string(), "-H", "Content-Type: application/octet-stream",
                       Url("/echo")});
  EXPECT_EQ(by_curl.out.size(), body.size()) << by_curl.err;
  EXPECT_EQ(Sha256(by_curl.out), Sha256(body));

  auto by_nghttp = Nghttp({"-d", file.string(), Url("/echo")});
  EXPECT_EQ(by_nghttp.out.size(), body.size()) << by_nghttp.err;
  EXPECT_EQ(Sha256(by_nghttp.out), Sha256(body));
  EXPECT_EQ(http2_requests_.load(), 2);
}

TEST_F(PeersTest, ConcurrentStreamsShareOneConnection) {
  StartRoutes();
  // With `-m`, nghttp requests the one URL eight times.
  auto out = Nghttp({"-m", std::to_string(kTogether), Url("/together")});
  std::string want;
  for (int i = 0; i < kTogether; ++i) want += "together\n";
  EXPECT_EQ(out.out, want) << out.err;
  // Eight answers of "together" could also come over several connections; this rules that out.
  EXPECT_EQ(listener_->Accepted(), 1);
}

TEST_F(PeersTest, Http11IsServedWhenAgreed) {
  StartRoutes();
  auto out = Curl({"--http1.1", "-w", "|%{http_version}", Url("/small")});
  EXPECT_EQ(out.out, "hello h2\n|1.1") << out.err;
  // Shows that the server saw the request as HTTP/1.1 too, not only that curl reported it.
  EXPECT_EQ(http2_requests_.load(), 0);
  // A client that offers no protocol at all gets HTTP/1.1 too.
  auto none = Curl({"--no-alpn", "-w", "|%{http_version}", Url("/small")});
  EXPECT_EQ(none.out, "hello h2\n|1.1") << none.err;
}

}  // namespace
}  // namespace kyr::endpoint::http2::test
