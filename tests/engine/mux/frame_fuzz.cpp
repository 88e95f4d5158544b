// Fuzz target: a yamux session fed arbitrary bytes by its peer must end cleanly (closed with
// an error or at the end of input), never crash or buffer beyond its windows.
#include <cstdint>
#include <cstring>

#include "engine/mux/session.h"

namespace {

using namespace kyr;

// A connection whose peer sends the fuzz input and then closes; what we write is discarded.
class ScriptedConn final : public engine::Conn {
 public:
  ScriptedConn(const std::uint8_t* data, std::size_t size) : data_(data, data + size) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (closed_ || pos_ >= data_.size()) co_return Fail(engine::EndOfStream());
    std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t(4093)});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    if (closed_) co_return Fail("closed");
    co_return buf.size();
  }
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  engine::Addr LocalAddr() const override { return {}; }
  engine::Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(engine::Deadline) override { return {}; }
  Result<void> SetReadDeadline(engine::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(engine::Deadline) override { return {}; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= engine::mux::kHeaderSize) {
    std::span<const std::byte, engine::mux::kHeaderSize> head(reinterpret_cast<const std::byte*>(data),
                                                              engine::mux::kHeaderSize);
    (void)engine::mux::DecodeHeader(head);
  }
  asio::io_context ioc;
  engine::mux::Config cfg;
  cfg.enable_keepalive = false;
  cfg.accept_backlog = 4;
  auto session = engine::mux::Session::Server(std::make_shared<ScriptedConn>(data, size), cfg, ioc.get_executor());
  // Accept and drain streams as an application would.
  asio::co_spawn(ioc, [](std::shared_ptr<engine::mux::Session> s) -> asio::awaitable<void> {
    for (;;) {
      auto st = co_await s->AcceptStream();
      if (!st) co_return;
      std::array<std::byte, 1024> buf;
      (void)co_await (*st)->Read(buf);
      (void)co_await (*st)->Write(std::span(buf).first(10));
      (void)(*st)->Close();
    }
  }(session), asio::detached);
  ioc.run_for(std::chrono::seconds(2));
  (void)session->Close();
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(50));
  return 0;
}
