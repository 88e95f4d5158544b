// A stream made of a reader, a writer and a close action.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "engine/io/reader_writer.h"

namespace kyr::engine {

class ReadWriteCloser final : public Stream {
 public:
  using CloseFn = std::function<Result<void>()>;
  ReadWriteCloser(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w, CloseFn close_fn)
      : r_(std::move(r)), w_(std::move(w)), close_fn_(std::move(close_fn)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override { return r_->Read(buf); }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override { return w_->Write(buf); }
  // Only the first call acts: it closes the reader, then the writer, then runs the close action,
  // and gives the first error of close action, writer, reader (in that order of preference).
  Result<void> Close() override;

 private:
  std::shared_ptr<Reader> r_;
  std::shared_ptr<Writer> w_;
  CloseFn close_fn_;
  std::mutex mu_;
  bool closed_ = false;
};

std::shared_ptr<ReadWriteCloser> WrapReadWriteCloser(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w,
                                                     ReadWriteCloser::CloseFn close_fn);

}  // namespace kyr::engine
