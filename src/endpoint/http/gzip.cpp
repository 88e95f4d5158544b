/*
 * Compresses response bodies through a writer placed between the handler and the real one.
 * GzipHandler creates a GzipWriter for a request that accepts gzip, lets the next handler write
 * into it, then must call Finish. The writer starts undecided, holding back the status and the
 * first body bytes; Write, Flush, Hijack or Finish settles it once as plain or gzip, and only then
 * does the status go on. Compression runs in a Deflater borrowed from a per-thread cache.
 */
#include "endpoint/http/gzip.h"

#include <zlib.h>

#include <boost/beast/http/rfc7230.hpp>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

namespace kyr::endpoint::http {
namespace {

constexpr std::size_t kChunk = 16 * 1024;

// A zlib deflate stream in gzip framing. Its state costs a few hundred KiB to set up, so
// finished compressors are kept per thread and reset for the next response.
class Deflater {
 public:
  explicit Deflater(int level) : level_(level) {
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own. The zeroed z_ selects zlib's default allocator.
    deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  ~Deflater() { deflateEnd(&z_); }
  // zlib's internal state points back at z_, so the object must stay where it was built.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  int Level() const { return level_; }
  void Reset() { deflateReset(&z_); }

  // Compresses `in` and appends what zlib emits to `out`; `flush` is Z_NO_FLUSH,
  // Z_SYNC_FLUSH or Z_FINISH.
  void Compress(std::string_view in, int flush, std::string& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      std::size_t at = out.size();
      out.resize(at + kChunk);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z_.avail_out = static_cast<uInt>(kChunk);
      int rc = deflate(&z_, flush);
      out.resize(at + kChunk - z_.avail_out);
      if (rc == Z_STREAM_END || rc == Z_STREAM_ERROR) break;
      // A full output chunk can mean that more is pending, so the loop goes round again even with
      // no input left. If that was all, the next call leaves room in avail_out and ends the loop.
      if (z_.avail_out != 0 && z_.avail_in == 0) break;
    }
  }

 private:
  z_stream z_{};
  int level_;
};

struct DeflaterCache {
  std::vector<std::unique_ptr<Deflater>> free;
};
thread_local DeflaterCache deflater_cache;

std::unique_ptr<Deflater> acquireDeflater(int level) {
  auto& free = deflater_cache.free;
  for (auto it = free.begin(); it != free.end(); ++it) {
    // deflateReset keeps the level, so a cached stream only fits a request for the same level.
    if ((*it)->Level() == level) {
      auto d = std::move(*it);
      free.erase(it);
      return d;
    }
  }
  return std::make_unique<Deflater>(level);
}

// Fills the cache of the current thread, which may not be the one that acquired `d` if the
// coroutine moved. With four already kept, `d` is destroyed.
void releaseDeflater(std::unique_ptr<Deflater> d) {
  if (deflater_cache.free.size() >= 4) return;
  d->Reset();
  deflater_cache.free.push_back(std::move(d));
}

class GzipWriter final : public WrappedResponseWriter {
 public:
  GzipWriter(ResponseWriter& inner, const GzipOptions& options, bool head)
      : WrappedResponseWriter(inner), options_(options), head_(head) {}
  ~GzipWriter() override {
    if (deflater_) releaseDeflater(std::move(deflater_));
  }

  // Only recorded, because the headers can still change until the mode is settled; the first
  // status wins.
  void WriteHeader(unsigned status) override {
    if (status_ == 0) status_ = status;
  }

  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (mode_ == Mode::kUndecided) {
      if (!mayCompress()) {
        startPlain();
        if (auto r = co_await writeBuffered(); !r) co_return r;
      } else {
        buffer_.append(text);
        // With min_size 1400, a write of 1000 bytes is held; 500 more make 1500, and all of them
        // are compressed at once. Both returns here keep `data`, already in buffer_, from being
        // sent twice.
        if (buffer_.size() < options_.min_size) co_return Result<void>{};
        startGzip();
        co_return co_await compress(std::exchange(buffer_, {}), Z_NO_FLUSH);
      }
    }
    if (mode_ == Mode::kPlain) co_return co_await inner().Write(data);
    co_return co_await compress(text, Z_NO_FLUSH);
  }

  asio::awaitable<Result<void>> Flush() override {
    if (mode_ == Mode::kUndecided) {
      startPlain();
      if (auto r = co_await writeBuffered(); !r) co_return r;
    } else if (mode_ == Mode::kGzip) {
      // A sync flush brings out everything taken in so far, so the client can decode it before the
      // stream ends.
      if (auto r = co_await compress({}, Z_SYNC_FLUSH); !r) co_return r;
    }
    co_return co_await inner().Flush();
  }

  asio::awaitable<Result<engine::ConnPtr>> Hijack() override {
    if (mode_ == Mode::kUndecided) startPlain();
    co_return co_await inner().Hijack();
  }

  // Ends the response once the handler returned.
  asio::awaitable<void> Finish() {
    // Still undecided means the body is empty or stayed below min_size, so it goes out plain. A
    // gzip stream needs Z_FINISH for its last block and trailer.
    if (mode_ == Mode::kUndecided) {
      startPlain();
      (void)co_await writeBuffered();
    } else if (mode_ == Mode::kGzip) {
      (void)co_await compress({}, Z_FINISH);
    }
  }

 private:
  enum class Mode { kUndecided, kPlain, kGzip };

  bool mayCompress() {
    const auto& h = inner().Header();
    unsigned status = status_ == 0 ? 200 : status_;
    if (head_ || status / 100 == 1 || status == 204 || status == 304 || status == 206) return false;
    if (h.find(bhttp::field::content_encoding) != h.end()) return false;
    if (h.find(bhttp::field::content_range) != h.end()) return false;
    // A declared length of 1000 settles for plain on the first write, without buffering. A missing
    // or unreadable one leaves the decision to the bytes that arrive.
    if (auto it = h.find(bhttp::field::content_length); it != h.end()) {
      std::uint64_t n = 0;
      auto v = it->value();
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && n < options_.min_size) return false;
    }
    return true;
  }

  void startPlain() {
    mode_ = Mode::kPlain;
    if (status_ != 0) inner().WriteHeader(status_);
  }

  void startGzip() {
    mode_ = Mode::kGzip;
    auto& h = inner().Header();
    h.set(bhttp::field::content_encoding, "gzip");
    // The length counted uncompressed bytes. Header changes must come before WriteHeader passes
    // the status on.
    h.erase(bhttp::field::content_length);
    if (status_ != 0) inner().WriteHeader(status_);
    deflater_ = acquireDeflater(options_.level);
  }

  asio::awaitable<Result<void>> writeBuffered() {
    if (buffer_.empty()) co_return Result<void>{};
    std::string held = std::exchange(buffer_, {});
    co_return co_await inner().WriteString(held);
  }

  asio::awaitable<Result<void>> compress(std::string_view in, int flush) {
    out_.clear();
    deflater_->Compress(in, flush, out_);
    if (out_.empty()) co_return Result<void>{};
    co_return co_await inner().WriteString(out_);
  }

  const GzipOptions& options_;
  bool head_;
  unsigned status_ = 0;
  Mode mode_ = Mode::kUndecided;
  std::string buffer_;
  std::string out_;
  std::unique_ptr<Deflater> deflater_;
};

class GzipHandler final : public Handler {
 public:
  GzipHandler(HandlerPtr next, GzipOptions options) : next_(std::move(next)), options_(options) {}

  asio::awaitable<void> Serve(Request& req, ResponseWriter& w) override {
    w.Header().insert(bhttp::field::vary, "Accept-Encoding");
    auto accept = req.head.find(bhttp::field::accept_encoding);
    if (accept == req.head.end() || !AcceptsGzip(accept->value())) {
      co_await next_->Serve(req, w);
      co_return;
    }
    GzipWriter gw(w, options_, req.Method() == bhttp::verb::head);
    co_await next_->Serve(req, gw);
    co_await gw.Finish();
  }

 private:
  HandlerPtr next_;
  GzipOptions options_;
};

}  // namespace

// The first gzip item decides: "gzip;q=0.5" accepts because the 5 is neither a zero nor a dot,
// "gzip;q=0" refuses. A "*" does not count as gzip.
bool AcceptsGzip(std::string_view accept_encoding) {
  for (auto item : bhttp::ext_list(accept_encoding)) {
    if (!boost::beast::iequals(item.first, "gzip")) continue;
    for (auto param : item.second) {
      // Any spelling of a zero weight ("0", "0.0", "0.000") refuses.
      if (boost::beast::iequals(param.first, "q") &&
          std::string_view(param.second).find_first_not_of("0.") == std::string_view::npos)
        return false;
    }
    return true;
  }
  return false;
}

HandlerPtr Gzip(HandlerPtr next, GzipOptions options) {
  return std::make_shared<GzipHandler>(std::move(next), options);
}

Middleware GzipMiddleware(GzipOptions options) {
  return [options](HandlerPtr next) { return Gzip(std::move(next), options); };
}

}  // namespace kyr::endpoint::http
