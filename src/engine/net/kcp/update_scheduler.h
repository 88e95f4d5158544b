// The flush schedule of all KCP sessions of one event loop, on one timer. Sessions ask for a
// flush at a time on the shared millisecond clock; when it comes, the scheduler calls their
// OnTick, which flushes and names the next time, if any. Entries hold sessions weakly, so a
// closed session simply drops out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "common/asio.h"

namespace kyr::engine::kcp {

class KcpConn;

class UpdateScheduler : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit UpdateScheduler(asio::execution_context& context);
  // The scheduler of the event loop that runs `executor`.
  static UpdateScheduler& Of(const asio::any_io_executor& executor);

  // Calls session->OnTick(now) at `due_ms` (or soon after). A session keeps at most one entry
  // that counts: the one whose due time it remembers (see KcpConn).
  void Schedule(const std::shared_ptr<KcpConn>& session, std::uint32_t due_ms);
  std::size_t Pending() const;

 private:
  struct Entry {
    std::uint32_t due;
    std::weak_ptr<KcpConn> session;
  };
  // Earliest first, on the wrapping clock.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return static_cast<std::int32_t>(a.due - b.due) > 0; }
  };

  void shutdown() override;
  void armLocked();
  void onTimer();

  mutable std::mutex mu_;
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
  std::unique_ptr<asio::steady_timer> timer_;
  bool armed_ = false;
  std::uint32_t armed_due_ = 0;
  bool stopped_ = false;
};

}  // namespace kyr::engine::kcp
