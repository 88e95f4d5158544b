/*
 * Closes both halves of a combined stream once, then runs the close action.
 */
#include "engine/io/read_write_closer.h"

namespace kyr::engine {

Result<void> ReadWriteCloser::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // Marked under the lock but closed outside it, so a close action that calls Close again
    // returns at once instead of deadlocking.
    closed_ = true;
  }
  Result<void> reader_err = r_->Close();
  Result<void> writer_err = w_->Close();
  Result<void> fn_err = close_fn_ ? close_fn_() : Result<void>{};
  if (!fn_err) return fn_err;
  if (!writer_err) return writer_err;
  return reader_err;
}

std::shared_ptr<ReadWriteCloser> WrapReadWriteCloser(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w,
                                                     ReadWriteCloser::CloseFn close_fn) {
  return std::make_shared<ReadWriteCloser>(std::move(r), std::move(w), std::move(close_fn));
}

}  // namespace kyr::engine
