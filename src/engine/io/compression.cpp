#include "engine/io/compression.h"

#include <mutex>
#include <vector>

namespace kyr::engine {
namespace {

// Codecs hold block buffers only while a block is in flight; keep enough for a burst of
// connections, not more.
constexpr std::size_t kMaxPooled = 64;

template <typename T>
class CodecPool {
 public:
  std::shared_ptr<T> Take(auto target) {
    std::unique_ptr<T> c;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        c = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!c) c = std::make_unique<T>();
    c->Reset(std::move(target));
    return std::shared_ptr<T>(c.release(), [this](T* p) { give(std::unique_ptr<T>(p)); });
  }

 private:
  void give(std::unique_ptr<T> c) {
    c->Reset(nullptr);
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxPooled) free_.push_back(std::move(c));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

// Never destroyed: codecs may come back while static objects are torn down at exit.
CodecPool<SnappyReader>& readers() {
  static auto* p = new CodecPool<SnappyReader>;
  return *p;
}
CodecPool<SnappyWriter>& writers() {
  static auto* p = new CodecPool<SnappyWriter>;
  return *p;
}

}  // namespace

std::shared_ptr<SnappyReader> GetSnappyReader(std::shared_ptr<Reader> s) { return readers().Take(std::move(s)); }
std::shared_ptr<SnappyWriter> GetSnappyWriter(std::shared_ptr<Writer> s) { return writers().Take(std::move(s)); }

std::shared_ptr<ReadWriteCloser> WithCompression(StreamPtr s) {
  auto r = GetSnappyReader(std::make_shared<StreamReader>(s));
  auto w = GetSnappyWriter(std::make_shared<StreamWriter>(s));
  return WrapReadWriteCloser(std::move(r), std::move(w), [s] { return s->Close(); });
}

}  // namespace kyr::engine
