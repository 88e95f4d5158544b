// Fuzz target: the snappy framing reader must end every input with data or an error, never
// crash, hang or read past its buffers.
#include <cstdint>
#include <cstring>

#include "engine/io/snappy_framing.h"

namespace {

using namespace kyr;

// Serves the input in pieces whose sizes come from the input itself.
class PieceReader final : public engine::Reader {
 public:
  PieceReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (pos_ >= size_) co_return Fail(engine::EndOfStream());
    std::size_t n = std::min({buf.size(), size_ - pos_, std::size_t(1) + (step_++ * 977) % 70000});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t step_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const unsigned char kMagic[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
  // Half the runs start with a valid stream identifier so that chunk parsing gets exercised.
  std::vector<std::uint8_t> input;
  if (size > 0 && (data[0] & 1)) input.assign(kMagic, kMagic + sizeof(kMagic));
  input.insert(input.end(), data, data + size);
  asio::io_context ioc;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    engine::SnappyReader reader;
    reader.Reset(std::make_shared<PieceReader>(input.data(), input.size()));
    std::array<std::byte, 4096> buf;
    std::size_t total = 0;
    for (;;) {
      auto n = co_await reader.Read(buf);
      if (!n) break;
      total += *n;
      // Output is bounded by what chunks can encode: 64 KiB per chunk of the input.
      if (total > (input.size() / 4 + 1) * 65536) __builtin_trap();
    }
  }, asio::detached);
  ioc.run();
  return 0;
}
