// curl and nghttp, real HTTP/2 clients, against the agent's TLS listener.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "h2_fixture.h"
#include "support/program_run.h"

namespace kyr::endpoint::http2::test {
namespace {

using kyr::test::ProgramOutput;
using kyr::test::RunProgram;

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Bytes that differ from place to place, so that a lost, doubled or misplaced piece shows.
std::string pattern(std::size_t size, std::uint32_t seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

bool installed(const char* tool) {
  return std::system((std::string(tool) + " --version >/dev/null 2>&1").c_str()) == 0;
}

constexpr std::size_t kLarge = 6 * 1024 * 1024 + 12345;

class PeersTest : public H2Fixture {
 protected:
  void SetUp() override {
    if (!installed("curl") || !installed("nghttp")) GTEST_SKIP() << "curl or nghttp (nghttp2-client) is not installed";
  }

  // Every handler counts the requests that came over HTTP/2.
  void StartRoutes(http::ServerOptions options = {}) {
    large_ = pattern(kLarge);
    Start(http::HandlerFunc([this](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
            if (req.head.version() == 20) ++http2_requests_;
            if (req.Path() == "/small") co_return co_await http::WriteResponse(w, "hello h2\n");
            if (req.Path() == "/large") {
              // Written in pieces that do not match the frame size, without a length.
              for (std::size_t at = 0; at < large_.size(); at += 10000) {
                if (!co_await w.WriteString(std::string_view(large_).substr(at, 10000))) co_return;
              }
              co_return;
            }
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

  ProgramOutput curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sSk", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }
  ProgramOutput nghttp(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/nghttp", "--timeout=60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  static constexpr int kTogether = 8;
  std::string large_;
  std::atomic<int> http2_requests_{0};
  std::atomic<int> arrived_{0};
  kyr::test::TempDir files_;
};

TEST_F(PeersTest, CurlGetsSmallAndLargeAnswers) {
  StartRoutes();
  auto small = curl({"--http2", "-w", "|%{http_version}", Url("/small")});
  EXPECT_EQ(small.out, "hello h2\n|2") << small.err;
  auto large = curl({"--http2", Url("/large")});
  EXPECT_EQ(large.out.size(), kLarge) << large.err;
  EXPECT_EQ(sha256(large.out), sha256(large_));
  EXPECT_EQ(http2_requests_.load(), 2);
}

TEST_F(PeersTest, NghttpGetsSmallAndLargeAnswers) {
  StartRoutes();
  auto small = nghttp({Url("/small")});
  EXPECT_EQ(small.out, "hello h2\n") << small.err;
  // nghttp keeps HTTP/2's initial 64 KiB windows: the answer moves only as it opens them.
  auto large = nghttp({Url("/large")});
  EXPECT_EQ(large.out.size(), kLarge) << large.err;
  EXPECT_EQ(sha256(large.out), sha256(large_));
  EXPECT_EQ(http2_requests_.load(), 2);
}

TEST_F(PeersTest, LargeBodiesAreEchoed) {
  StartRoutes();
  auto body = pattern(kLarge, 7);
  auto file = files_.Path() / "body.bin";
  std::ofstream(file, std::ios::binary) << body;

  auto by_curl = curl({"--http2", "--data-binary", "@" + file.string(), "-H", "Content-Type: application/octet-stream",
                       Url("/echo")});
  EXPECT_EQ(by_curl.out.size(), body.size()) << by_curl.err;
  EXPECT_EQ(sha256(by_curl.out), sha256(body));

  auto by_nghttp = nghttp({"-d", file.string(), Url("/echo")});
  EXPECT_EQ(by_nghttp.out.size(), body.size()) << by_nghttp.err;
  EXPECT_EQ(sha256(by_nghttp.out), sha256(body));
  EXPECT_EQ(http2_requests_.load(), 2);
}

TEST_F(PeersTest, ConcurrentStreamsShareOneConnection) {
  StartRoutes();
  auto out = nghttp({"-m", std::to_string(kTogether), Url("/together")});
  std::string want;
  for (int i = 0; i < kTogether; ++i) want += "together\n";
  EXPECT_EQ(out.out, want) << out.err;
  EXPECT_EQ(listener_->Accepted(), 1);
}

TEST_F(PeersTest, Http11IsServedWhenAgreed) {
  StartRoutes();
  auto out = curl({"--http1.1", "-w", "|%{http_version}", Url("/small")});
  EXPECT_EQ(out.out, "hello h2\n|1.1") << out.err;
  EXPECT_EQ(http2_requests_.load(), 0);
  // A client that offers no protocol at all gets HTTP/1.1 too.
  auto none = curl({"--no-alpn", "-w", "|%{http_version}", Url("/small")});
  EXPECT_EQ(none.out, "hello h2\n|1.1") << none.err;
}

}  // namespace
}  // namespace kyr::endpoint::http2::test
