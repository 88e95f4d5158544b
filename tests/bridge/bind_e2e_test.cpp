// `keloway bind` as a user runs it: the real binary in front of the agent's bridge and a TCP
// service, with byte streams checked by digest in both directions.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "bridge/bridge_fixture.h"
#include "bridge/capture_stream.h"
#include "bridge/tcp2ws.h"
#include "engine/net/dial.h"
#include "support/child_process.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace kyr {
namespace {

using Bytes = std::vector<std::byte>;

// Pushes pseudo-random bytes through a running `keloway bind` process to a TCP service and back,
// and compares SHA-256 digests taken by the client and by the service. The client dials the
// address the child process listens on; from there the bytes cross a WebSocket to a bridge that
// lives in the test process on the threads of `io_`, and go on to the service. The service files
// its digest only after its connection has ended, so tests poll for it before comparing. Other
// tests put socat behind the bridge, aim the command at a closed port, or make it fail at startup.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Add(std::span<const std::byte> data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Finalises the context, so it has to be the last call on an object and can be made only once.
  std::string Hex() {
    unsigned char out[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    std::string hex;
    // High nibble first: a byte of 0xaf adds "a" and then "f", so 32 digest bytes give 64
    // characters.
    for (unsigned i = 0; i < n; ++i) hex += "0123456789abcdef"[out[i] >> 4], hex += "0123456789abcdef"[out[i] & 15];
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

constexpr std::string_view kBanner = "SSH-2.0-kyr_test\r\n";

// What one client connection sent and got back, as digests.
struct Transfer {
  std::string sent;
  std::string echoed;
  std::string banner;
};

// Sends `total` bytes in writes of mixed sizes (single bytes up to 256 KiB, as an interactive
// session and a file copy would) while reading the banner and the echo at the same time.
asio::awaitable<Transfer> transfer(std::string address, std::size_t total, std::uint32_t seed) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<engine::net::DialOption> plain;  // GCC 12: no temporaries inside co_await
  auto conn = co_await engine::net::DialContext(address, std::move(plain));
  // The dial error goes into `sent` while `echoed` stays empty, so a test that compares the two
  // fails and prints the reason.
  if (!conn) co_return Transfer{"dial failed: " + conn.error().Text(), "", ""};
  Transfer result;
  auto writer = [&]() -> asio::awaitable<void> {
    static constexpr std::size_t kSizes[] = {1, 7, 1460, 65536, 3, 262144, 100, 16384, 1, 99999};
    Sha256 hash;
    // Must hold the largest entry of kSizes, as each write is generated into the front of this
    // buffer.
    Bytes buf(262144);
    std::uint32_t x = seed;
    for (std::size_t done = 0, i = 0; done < total; ++i) {
      // The last write is cut to what is left. A total of 10 goes out as 1, 7 and 2 bytes, the 2
      // being what remains when the 1460 entry comes up.
      std::size_t n = std::min(kSizes[i % std::size(kSizes)], total - done);
      for (std::size_t j = 0; j < n; ++j) {
        // The state wraps modulo 2^32 and carries over from one write to the next, so the stream
        // depends on the seed alone and not on how it is cut up. Seed 1 gives 1015568748, whose
        // top byte is 0x3c.
        x = x * 1664525 + 1013904223;
        buf[j] = std::byte(x >> 24);
      }
      hash.Add(std::span(buf).first(n));
      if (!co_await (*conn)->Write(std::span(buf).first(n))) break;
      done += n;
    }
    result.sent = hash.Hex();
  };
  auto reader = [&]() -> asio::awaitable<void> {
    Sha256 hash;
    Bytes buf(65536);
    // The reader stops by count, 18 banner bytes plus the echo, because the connection stays open
    // until both halves are done and no end of stream would come to stop it.
    std::size_t want = kBanner.size() + total;
    for (std::size_t got = 0; got < want;) {
      auto n = co_await (*conn)->Read(std::span(buf).first(std::min(buf.size(), want - got)));
      if (!n) break;
      // The banner may arrive in pieces or together with echoed data. A first read of 20 bytes
      // gives 18 to the banner and 2 to the hash; a first read of 10 gives all 10 to the banner
      // and hashes nothing.
      std::size_t skip = 0;
      while (got + skip < kBanner.size() && skip < *n) result.banner += static_cast<char>(buf[skip++]);
      hash.Add(std::span(buf).subspan(skip, *n - skip));
      got += *n;
    }
    result.echoed = hash.Hex();
  };
  // Both directions have to run at once: with nobody reading, the echo would fill the socket
  // buffers and a large transfer would stall. The lambdas hold references to locals of this
  // coroutine, which stay alive because it waits here for both. The close that follows is what
  // lets the service finish its read loop.
  co_await (writer() && reader());
  (void)(*conn)->Close();
  co_return result;
}

class BindTest : public testing::Test {
 protected:
  void SetUp() override {
    // The bridge forwards to `service_`; its output and log are captured so that a test can
    // require the log to be empty.
    auto bridge = bridge::tcp2ws::Start(io_.Executor(), service_.Address(), false, {.out = &out_, .log = &log_});
    ASSERT_TRUE(bridge) << bridge.error().Text();
    bridge_ = *bridge;
  }

  // Starts `keloway bind` and gives the address it listens on.
  std::string bind(std::vector<std::string> args) {
    // Running through `env` gives the child a HOME in the temporary directory without changing the
    // environment of the test process.
    args.insert(args.begin(), {"env", "HOME=" + home_.Path().string(), KYR_KELOWAY_BINARY, "bind"});
    bind_ = std::make_unique<test::ChildProcess>(args, Output());
    std::smatch m;
    std::regex listening("tcp service is listening on: (\\S+)\n");
    std::string text;
    // Also stops when the process has exited, so a failed start does not use up the whole wait.
    // The match is then empty and the caller gets an empty string. `m` points into `text`, which
    // is why `text` is not touched after a match.
    EXPECT_TRUE(test::Eventually([&] {
      text = read(Output());
      return std::regex_search(text, m, listening) || !bind_->Running();
    })) << text;
    return m.empty() ? std::string() : m[1].str();
  }

  std::filesystem::path Output() const { return home_.Path() / "bind.log"; }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> received() {
    // Handlers append from the I/O threads, so callers get a copy made under the lock.
    std::lock_guard lock(mu_);
    return received_;
  }

  test::CaptureStream out_;
  test::CaptureStream log_;
  test::TempDir home_;
  std::mutex mu_;
  std::vector<std::string> received_;  // digests of what the service got, one per connection
  // Declared after the streams, the mutex and the digests: members are destroyed in reverse, so
  // the I/O threads are joined while everything the handlers use still exists.
  test::IoThreads io_;
  // An SSH-like service: it greets first, then echoes, and notes a digest of all it got.
  test::TcpTestServer service_{io_.Executor(), [this](engine::ConnPtr conn) -> asio::awaitable<void> {
                                 (void)co_await conn->Write(std::as_bytes(std::span(kBanner)));
                                 Sha256 hash;
                                 Bytes buf(65536);
                                 for (;;) {
                                   auto n = co_await conn->Read(buf);
                                   if (!n) break;
                                   hash.Add(std::span(buf).first(*n));
                                   if (!co_await conn->Write(std::span(buf).first(*n))) break;
                                 }
                                 // Taken after the last co_await: a coroutine may resume on the
                                 // other thread, and a mutex must be unlocked by the thread that
                                 // locked it.
                                 std::lock_guard lock(mu_);
                                 received_.push_back(hash.Hex());
                               }};
  std::shared_ptr<bridge::tcp2ws::Bridge> bridge_;
  std::unique_ptr<test::ChildProcess> bind_;
};

TEST_F(BindTest, CarriesAnSshLikeStreamIntactBothWays) {
  std::string local = bind({"http://" + bridge_->Address(), "--local-address", "127.0.0.1:0"});
  ASSERT_FALSE(local.empty());
  auto one = io_.Run(transfer(local, 8 << 20, 1));
  // The client's close still has to travel through the command and the bridge before the service
  // records its digest. The assertion also guards the index 0 below.
  ASSERT_TRUE(test::Eventually([&] { return received().size() == 1; }));
  EXPECT_EQ(one.banner, kBanner);
  EXPECT_EQ(one.echoed, one.sent);
  EXPECT_EQ(received()[0], one.sent);

  // Sixteen at once, each on its own WebSocket connection.
  std::vector<std::future<Transfer>> many;
  // Seeds 100 to 115 give every connection a different stream, so bytes that end up on the wrong
  // connection change a digest.
  for (std::uint32_t i = 0; i < 16; ++i) many.push_back(asio::co_spawn(io_.Context(), transfer(local, 512 << 10, 100 + i), asio::use_future));
  std::vector<Transfer> results;
  for (auto& f : many) results.push_back(f.get());
  ASSERT_TRUE(test::Eventually([&] { return received().size() == 17; }));
  auto seen = received();
  // Connections finish in no fixed order, so each digest is looked up instead of compared by
  // position.
  for (const auto& t : results) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), t.sent), seen.end());
    EXPECT_EQ(t.echoed, t.sent);
    EXPECT_EQ(t.banner, kBanner);
  }
  EXPECT_TRUE(test::Eventually([&] { return bridge_->Peers() == 0; }));
  EXPECT_EQ(log_.Text(), "");
  EXPECT_TRUE(bind_->Running());
}

TEST_F(BindTest, ReachesASocatServiceThroughTheBridge) {
  if (test::RunCommand("command -v socat >/dev/null") != 0) GTEST_SKIP() << "socat is not installed";
  std::uint16_t port = test::FreeLoopbackPort();
  test::ChildProcess socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"},
                           home_.Path() / "socat.log");
  ASSERT_TRUE(test::WaitForLoopbackPort(port, socat));
  auto bridge = bridge::tcp2ws::Start(io_.Executor(), "127.0.0.1:" + std::to_string(port), false, {.log = &log_});
  ASSERT_TRUE(bridge);
  // This URL names /ws, while the test above gives only host and port; both have to reach the
  // bridge's WebSocket endpoint.
  std::string local = bind({"http://" + (*bridge)->Address() + "/ws"});
  ASSERT_FALSE(local.empty());
  auto echo = [](std::string address) -> asio::awaitable<std::string> {
    std::vector<engine::net::DialOption> plain;  // GCC 12: no temporaries inside co_await
    auto conn = co_await engine::net::DialContext(address, std::move(plain));
    if (!conn) co_return conn.error().Text();
    std::string data(300000, 'x');
    // 31 leaves 5 modulo 26, so the letters run a, f, k, p and repeat only after 26 bytes; a lost
    // or shifted piece shows up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i * 31 % 26);
    auto w = co_await (*conn)->Write(std::as_bytes(std::span(data)));
    std::string got(data.size(), '\0');
    std::size_t have = 0;
    // A failed write skips the loop, and the result then reads "echo broken after 0".
    while (w && have < got.size()) {
      auto n = co_await (*conn)->Read(std::as_writable_bytes(std::span(got)).subspan(have));
      if (!n) break;
      have += *n;
    }
    (void)(*conn)->Close();
    co_return got == data ? "echo ok" : "echo broken after " + std::to_string(have);
  };
  EXPECT_EQ(io_.Run(echo(local)), "echo ok");
}

TEST_F(BindTest, AnEndpointThatIsDownCostsOnlyThatConnection) {
  std::string down = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  std::string local = bind({"ws://" + down});
  ASSERT_FALSE(local.empty());
  // The second round shows that the command still accepts after the first failure. Dialling
  // succeeds both times, since the command itself is listening; only the banner never comes.
  for (int i = 0; i < 2; ++i) {
    auto got = io_.Run(transfer(local, 10, 1));
    EXPECT_EQ(got.banner, "");
  }
  std::string expected = "[ws2tcp][info] new tcp peer failed: failed to create ws connection: dial tcp " + down +
                         ": connect: Connection refused\n";
  EXPECT_TRUE(test::Eventually([&] {
    std::string text = read(Output());
    auto first = text.find(expected);
    // Searching from one past the first match requires the line twice, once per connection.
    return first != std::string::npos && text.find(expected, first + 1) != std::string::npos;
  })) << read(Output());
  EXPECT_TRUE(bind_->Running());
}

TEST_F(BindTest, FailuresEndTheCommandWithStatusOne) {
  // Holds a port chosen by the system for the whole test, so the third case cannot listen on it.
  asio::ip::tcp::acceptor taken(io_.Context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  std::string listen_error = "listen tcp " + busy + ": bind: Address already in use";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err_prefix;
  } cases[] = {
      {{"bind", "http://[::1"}, "", "error: parse \"http://[::1\": "},
      {{"bind", "not a url"}, "", "error: parse \"not a url\": "},
      {{"bind", "http://127.0.0.1:1", "--local-address", busy},
       listen_error + "\n",
       "error on starting local tcp-websocket bridge server, error:" + listen_error + "\n"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), KYR_KELOWAY_BINARY);
    auto run = test::RunProgram(args, {{"HOME", home_.Path().string()}});
    EXPECT_EQ(run.status, 1) << c.args[1];
    EXPECT_EQ(run.out, c.out) << c.args[1];
    EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << run.err;
    // Exactly one newline means the error is a single line, with no usage text after it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
}  // namespace kyr
