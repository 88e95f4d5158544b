// engine_io_bench: stream encryption, compression and yamux against their references.
#include <malloc.h>
#include <sys/resource.h>
#include <openssl/evp.h>
#include <snappy.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <cstdio>
#include <random>
#include <thread>

#include "engine/crypto/encryption.h"
#include "engine/io/snappy_framing.h"
#include "engine/io/tcp_conn.h"
#include "engine/mux/session.h"

namespace kyr::engine {
namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

class NullWriter final : public Writer {
 public:
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
};

// Leaves the caller's buffer as it is: the decrypting reader then works on its own last output,
// which costs the same as fresh ciphertext.
class NullReader final : public Reader {
 public:
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override { co_return b.size(); }
};

template <typename F>
auto runSync(F&& make) {
  asio::io_context ioc;
  std::optional<decltype(std::declval<F>()().await_resume())> out;
  asio::co_spawn(ioc, make(), [&](std::exception_ptr, auto v) { out = v; });
  ioc.run();
  return *out;
}

void report(const char* what, double ours, double ref, const char* ref_name) {
  std::printf("%-34s %9.1f MB/s   %-22s %9.1f MB/s   ratio %5.2f\n", what, ours / 1e6, ref_name, ref / 1e6, ours / ref);
}

std::vector<std::byte> sample(std::size_t n, bool text) {
  std::mt19937 rng(1);
  std::vector<std::byte> v(n);
  const char* words = "the quick brown fox jumps over the lazy dog keloway tunnel ";
  for (std::size_t i = 0; i < n; ++i) v[i] = text ? std::byte(words[(i * 7 + rng() % 3) % 59]) : std::byte(rng());
  return v;
}

void benchEncryption() {
  constexpr std::size_t kTotal = 512 << 20, kPiece = 16 * 1024;
  auto data = sample(kPiece, false);
  std::vector<std::byte> out(kPiece);
  unsigned char key[16] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, iv);
  auto t0 = Clock::now();
  for (std::size_t done = 0; done < kTotal; done += kPiece) {
    int len;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(data.data()), kPiece);
  }
  double raw = kTotal / seconds(t0);
  EVP_CIPHER_CTX_free(ctx);
  double ours = runSync([&]() -> asio::awaitable<double> {
    auto w = *crypto::NewWriter(std::make_shared<NullWriter>(), "secret");
    auto t = Clock::now();
    for (std::size_t done = 0; done < kTotal; done += kPiece) (void)co_await w->Write(data);
    co_return kTotal / seconds(t);
  });
  report("encryption stream (16 KiB writes)", ours, raw, "raw OpenSSL CFB");
}

// The reader used to run OpenSSL's CFB decryption, one block after the other; the raw figure is
// that path without any stream around it.
void benchDecryption() {
  constexpr std::size_t kTotal = 1024 << 20, kPiece = 16 * 1024;
  auto data = sample(kPiece, false);
  unsigned char key[16] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, iv);
  auto t0 = Clock::now();
  for (std::size_t done = 0; done < kTotal; done += kPiece) {
    int len;
    auto* p = reinterpret_cast<unsigned char*>(data.data());
    EVP_DecryptUpdate(ctx, p, &len, p, kPiece);
  }
  double raw = kTotal / seconds(t0);
  EVP_CIPHER_CTX_free(ctx);
  double ours = runSync([&]() -> asio::awaitable<double> {
    crypto::Reader r(std::make_shared<NullReader>(), "secret");
    auto t = Clock::now();
    for (std::size_t done = 0; done < kTotal; done += kPiece) (void)co_await r.Read(data);
    co_return kTotal / seconds(t);
  });
  report("decryption stream (16 KiB reads)", ours, raw, "raw OpenSSL CFB");
}

void benchCompression() {
  constexpr std::size_t kTotal = 256 << 20, kPiece = 64 * 1024;
  auto data = sample(kPiece, true);
  std::string out;
  auto t0 = Clock::now();
  for (std::size_t done = 0; done < kTotal; done += kPiece) {
    snappy::Compress(reinterpret_cast<const char*>(data.data()), kPiece, &out);
  }
  double raw = kTotal / seconds(t0);
  double ours = runSync([&]() -> asio::awaitable<double> {
    SnappyWriter w;
    w.Reset(std::make_shared<NullWriter>());
    auto t = Clock::now();
    for (std::size_t done = 0; done < kTotal; done += kPiece) (void)co_await w.Write(data);
    co_return kTotal / seconds(t);
  });
  report("compression stream (64 KiB writes)", ours, raw, "raw snappy");
}

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcpPair(asio::io_context& ioc) {
  asio::ip::tcp::acceptor acc(ioc, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(ioc);
  a.connect(acc.local_endpoint());
  auto b = acc.accept();
  a.set_option(asio::ip::tcp::no_delay(true));
  b.set_option(asio::ip::tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// User and system CPU seconds of the process so far.
std::pair<double, double> cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {secs(u.ru_utime), secs(u.ru_stime)};
}

// A throughput and the CPU time it took per GiB moved: on a shared machine the CPU time is the
// steadier figure, since waiting for a core costs throughput but no CPU time.
struct Run {
  double rate = 0;
  double cpu_per_gib = 0;
  double user_per_gib = 0;  // the part spent in user space
};

// Runs `body` on an io_context served by two threads, as the agent does; `body` gives the
// bytes it moved and the seconds it took.
template <typename F>
Run runPool(F body) {
  asio::io_context ioc;
  std::pair<double, double> moved;
  auto [user0, sys0] = cpuSeconds();
  asio::co_spawn(ioc, body(ioc), [&](std::exception_ptr, std::pair<double, double> v) { moved = v; });
  std::thread t([&] { ioc.run(); });
  ioc.run();
  t.join();
  auto [user1, sys1] = cpuSeconds();
  double gib = moved.first / (1 << 30);
  return {moved.first / moved.second, (user1 - user0 + sys1 - sys0) / gib, (user1 - user0) / gib};
}

Run rawTcp(std::size_t total) {
  return runPool([total](asio::io_context& ioc) -> asio::awaitable<std::pair<double, double>> {
    auto [a, b] = tcpPair(ioc);
    auto ca = TcpConn::Make(std::move(a)), cb = TcpConn::Make(std::move(b));
    auto t = Clock::now();
    asio::co_spawn(ioc, [](ConnPtr c, std::size_t total) -> asio::awaitable<void> {
      std::vector<std::byte> buf(64 * 1024);
      for (std::size_t done = 0; done < total; done += buf.size()) (void)co_await c->Write(buf);
    }(ca, total), asio::detached);
    std::vector<std::byte> buf(64 * 1024);
    for (std::size_t got = 0; got < total;) got += (co_await cb->Read(buf)).value_or(0);
    double secs = seconds(t);
    (void)ca->Close();
    (void)cb->Close();
    co_return std::pair<double, double>(total, secs);
  });
}

Run ourYamux(std::size_t total, int streams) {
  return runPool([total, streams](asio::io_context& ioc) -> asio::awaitable<std::pair<double, double>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = tcpPair(ioc);
    auto client = mux::Session::Client(TcpConn::Make(std::move(a)), {}, ex);
    auto server = mux::Session::Server(TcpConn::Make(std::move(b)), {}, ex);
    std::atomic<std::size_t> received{0};
    // Each reader reports its end here, so the measuring coroutine sleeps instead of polling.
    auto ended = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, streams);
    auto t = Clock::now();
    for (int i = 0; i < streams; ++i) {
      auto s = *co_await client->OpenStream();
      asio::co_spawn(ex, [](mux::MuxStreamPtr s, std::size_t n) -> asio::awaitable<void> {
        std::vector<std::byte> buf(64 * 1024);
        for (std::size_t done = 0; done < n; done += buf.size()) (void)co_await s->Write(buf);
        (void)s->CloseWrite();
      }(s, total / streams), asio::detached);
      auto r = *co_await server->AcceptStream();
      using Ended = decltype(ended);
      asio::co_spawn(ex, [](mux::MuxStreamPtr s, std::atomic<std::size_t>& received, Ended ended) -> asio::awaitable<void> {
        std::vector<std::byte> buf(64 * 1024);
        for (;;) {
          auto n = co_await s->Read(buf);
          if (!n) break;
          received += *n;
        }
        ended->try_send(boost::system::error_code{});
      }(r, received, ended), asio::detached);
    }
    for (int i = 0; i < streams; ++i) co_await ended->async_receive(kUseTuple);
    double secs = seconds(t);
    (void)client->Close();
    (void)server->Close();
    co_return std::pair<double, double>(received, secs);
  });
}

double goYamux(std::size_t total, int streams) {
  std::string peer = KYR_YAMUX_PEER;
  FILE* server = popen((peer + " server-sink").c_str(), "r");
  char line[128] = {};
  if (!server || !fgets(line, sizeof line, server)) return 0;
  int port = atoi(line);
  std::string cmd = peer + " client-send " + std::to_string(port) + " " + std::to_string(streams) + " " +
                    std::to_string(total / streams);
  FILE* client = popen(cmd.c_str(), "r");
  double bytes = 0, secs = 1;
  if (client && fgets(line, sizeof line, client)) std::sscanf(line, "%lf %lf", &bytes, &secs);
  if (client) pclose(client);
  pclose(server);
  return bytes / secs;
}

// The machine is shared and noisy: each yamux run is paired with a raw TCP run right before
// it, and the median of the paired ratios is printed with the figures of that pair.
void benchYamux(bool with_go, int rounds, int only_streams) {
  constexpr std::size_t kTotal = 512 << 20;
  for (int streams : {1, 64}) {
    if (only_streams && streams != only_streams) continue;
    std::vector<std::pair<Run, Run>> pairs;  // ours, raw
    for (int r = 0; r < rounds; ++r) {
      Run raw = rawTcp(kTotal);
      pairs.emplace_back(ourYamux(kTotal, streams), raw);
    }
    auto ratio = [](const std::pair<Run, Run>& p) { return p.first.rate / p.second.rate; };
    std::sort(pairs.begin(), pairs.end(), [&](auto& a, auto& b) { return ratio(a) < ratio(b); });
    auto [ours, raw] = pairs[pairs.size() / 2];
    char what[64];
    if (with_go) {
      std::snprintf(what, sizeof what, "yamux %d stream(s) vs Go yamux", streams);
      report(what, ours.rate, goYamux(kTotal, streams), "Go yamux");
    }
    std::snprintf(what, sizeof what, "yamux %d stream(s) vs raw TCP", streams);
    report(what, ours.rate, raw.rate, "raw loopback TCP");
    std::printf("%-34s %9.2f s/GiB   %-22s %9.2f s/GiB   (user %.2f and %.2f)\n", "  CPU time of that pair",
                ours.cpu_per_gib, "raw loopback TCP", raw.cpu_per_gib, ours.user_per_gib, raw.user_per_gib);
  }
}

// One kind of run alone, repeated, for profilers: the multiplexer with `streams` streams, or raw
// TCP when `streams` is 0.
void profileYamux(int rounds, int streams) {
  constexpr std::size_t kTotal = 512 << 20;
  for (int r = 0; r < rounds; ++r) {
    Run run = streams ? ourYamux(kTotal, streams) : rawTcp(kTotal);
    std::printf("%9.1f MB/s   %5.2f s/GiB CPU (user %.2f)\n", run.rate / 1e6, run.cpu_per_gib, run.user_per_gib);
  }
}

// Heap held per idle stream that has received a little data, against its window.
void benchIdleStreamMemory() {
  constexpr int kStreams = 2000;
  asio::io_context ioc;
  auto [a, b] = tcpPair(ioc);
  auto client = mux::Session::Client(TcpConn::Make(std::move(a)), {}, ioc.get_executor());
  auto server = mux::Session::Server(TcpConn::Make(std::move(b)), {}, ioc.get_executor());
  std::vector<mux::MuxStreamPtr> held;
  auto before = mallinfo2().uordblks;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    std::array<std::byte, 100> small{};
    for (int i = 0; i < kStreams; ++i) {
      auto s = *co_await client->OpenStream();
      (void)co_await s->Write(small);
      auto r = *co_await server->AcceptStream();
      std::array<std::byte, 10> part;
      (void)co_await r->Read(part);  // leaves 90 bytes buffered
      held.push_back(s);
      held.push_back(r);
    }
  }, asio::detached);
  ioc.run_for(std::chrono::seconds(30));
  auto after = mallinfo2().uordblks;
  double per = double(after - before) / held.size();
  std::printf("%-34s %9.0f bytes    (budget: window %u + 1024 = %u)\n", "idle stream memory (each end)", per,
              mux::kInitialStreamWindow, mux::kInitialStreamWindow + 1024);
  (void)client->Close();
  (void)server->Close();
  ioc.run_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace kyr::engine

// With no argument every benchmark runs; "crypto" runs only the encryption streams; "yamux" runs
// only the multiplexer against raw TCP, with an optional number of paired rounds (default 3) and
// stream count; "profile" runs only the multiplexer (or raw TCP for 0 streams), rounds and stream
// count as for "yamux", for profilers.
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  int streams = argc > 3 ? std::atoi(argv[3]) : 0;
  if (only == "profile") {
    kyr::engine::profileYamux(rounds, streams);
    return 0;
  }
  if (only == "crypto") {
    kyr::engine::benchEncryption();
    kyr::engine::benchDecryption();
    return 0;
  }
  if (only.empty()) {
    kyr::engine::benchEncryption();
    kyr::engine::benchDecryption();
    kyr::engine::benchCompression();
  }
  kyr::engine::benchYamux(only.empty(), rounds, streams);
  if (streams == 0) kyr::engine::benchIdleStreamMemory();
}
