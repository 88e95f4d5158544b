#include "engine/net/kcp/update_scheduler.h"

#include <chrono>

#include "engine/net/kcp/kcp_conn.h"

namespace kyr::engine::kcp {

namespace {
// Sessions due within this many milliseconds of the earliest one run in the same wake-up.
constexpr std::uint32_t kCoalesceMs = 1;
bool Before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
}  // namespace

// The timer is made here, so that its own service exists before this one and is shut down after it.
UpdateScheduler::UpdateScheduler(asio::execution_context& context)
    : asio::execution_context::service(context),
      timer_(std::make_unique<asio::steady_timer>(static_cast<asio::io_context&>(context))) {}

UpdateScheduler& UpdateScheduler::Of(const asio::any_io_executor& executor) {
  return asio::use_service<UpdateScheduler>(asio::query(executor, asio::execution::context));
}

void UpdateScheduler::shutdown() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  heap_ = {};
  timer_.reset();
}

void UpdateScheduler::Schedule(const std::shared_ptr<KcpConn>& session, std::uint32_t due_ms) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  heap_.push(Entry{due_ms, session});
  if (!armed_ || Before(due_ms, armed_due_)) armLocked();
}

std::size_t UpdateScheduler::Pending() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

void UpdateScheduler::armLocked() {
  if (heap_.empty() || !timer_) return;
  const std::uint32_t due = heap_.top().due;
  const std::int32_t wait = static_cast<std::int32_t>(due - NowMs());
  armed_ = true;
  armed_due_ = due;
  timer_->expires_after(std::chrono::milliseconds(wait > 0 ? wait : 0));
  timer_->async_wait([this](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    onTimer();
  });
}

void UpdateScheduler::onTimer() {
  std::vector<Entry> due;
  {
    std::lock_guard lock(mu_);
    armed_ = false;
    if (stopped_) return;
    const std::uint32_t now = NowMs();
    while (!heap_.empty() && !Before(now + kCoalesceMs, heap_.top().due)) {
      due.push_back(heap_.top());
      heap_.pop();
    }
  }
  for (auto& entry : due) {
    auto session = entry.session.lock();
    if (!session) continue;
    const std::uint32_t next = session->OnTick(NowMs(), entry.due);
    if (next != 0) Schedule(session, next);
  }
  std::lock_guard lock(mu_);
  if (!armed_ && !stopped_) armLocked();
}

}  // namespace kyr::engine::kcp
