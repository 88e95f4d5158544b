/*
 * Connects two in-memory stream ends through two bounded byte queues, one for each direction. Each
 * end reads from one queue and writes to the other, and the peer holds the same two the other way
 * round. Readers and writers check the state under the queue's mutex and, when they cannot
 * proceed, release it and wait on a channel. A wake-up carries no meaning of its own: transfers,
 * closing and deadlines all send one, and the woken side checks everything again.
 */
#include "support/stream_pair.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/io/errors.h"

namespace kyr::test {
namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One direction: a bounded byte queue with wake-ups for its reader and writer.
struct Pipe {
  Pipe(const asio::any_io_executor& ex, std::size_t cap) : capacity(cap), readable(ex, 1), writable(ex, 1) {}
  std::mutex mu;
  std::vector<std::byte> data;
  // Bytes before offset are already read, and they are discarded only when the queue drains. With
  // 10 bytes queued, a 4-byte read moves offset to 4 and leaves 6 unread.
  std::size_t offset = 0;
  std::size_t capacity;
  bool eof = false;          // the writing end closed
  bool reader_gone = false;  // the reading end closed
  Channel readable;
  Channel writable;
  // The channel buffers one signal. A send that finds it full is dropped without loss, because the
  // pending signal already causes a fresh check.
  static void Wake(Channel& ch) { ch.try_send(boost::system::error_code{}); }
};

class PipeConn final : public engine::Conn, public std::enable_shared_from_this<PipeConn> {
 public:
  PipeConn(const asio::any_io_executor& ex, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out,
           std::string local, std::string remote)
      : in_(std::move(in)), out_(std::move(out)), local_{"pipe", std::move(local)},
        remote_{"pipe", std::move(remote)}, read_timer_(ex), write_timer_(ex) {}

  // The order of the checks matters: queued bytes are delivered even after the peer has closed or
  // the deadline has passed, but not after this end has closed.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    auto self = shared_from_this();
    for (;;) {
      {
        std::lock_guard lock(in_->mu);
        if (closed_) co_return Fail(engine::ClosedConnError());
        std::size_t avail = in_->data.size() - in_->offset;
        if (avail > 0) {
          std::size_t n = std::min(avail, buf.size());
          std::memcpy(buf.data(), in_->data.data() + in_->offset, n);
          in_->offset += n;
          if (in_->offset == in_->data.size()) {
            in_->data.clear();
            in_->offset = 0;
          }
          Pipe::Wake(in_->writable);
          co_return n;
        }
        if (in_->eof) co_return Fail(engine::EndOfStream());
        if (expired(read_deadline_)) co_return Fail(engine::TimeoutError());
      }
      // The lock is released before suspending. A wake-up sent in between stays buffered in the
      // channel, so it is not missed.
      co_await in_->readable.async_receive(kUseTuple);
    }
  }

  // Completes only when the whole buffer is queued, so a large write needs a reader at work. With
  // a capacity of 8, writing 20 bytes queues 8 and then waits for room. An empty buffer returns 0
  // without any check of the state.
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> buf) override {
    auto self = shared_from_this();
    std::size_t done = 0;
    while (done < buf.size()) {
      {
        std::lock_guard lock(out_->mu);
        if (closed_) co_return Fail(engine::ClosedConnError());
        if (out_->reader_gone) co_return Fail("io: read/write on closed pipe", engine::StdCode(asio::error::broken_pipe));
        if (expired(write_deadline_)) co_return Fail(engine::TimeoutError());
        // The capacity limits unread bytes, not the vector's size, which also counts those already
        // consumed.
        std::size_t queued = out_->data.size() - out_->offset;
        if (queued < out_->capacity) {
          std::size_t n = std::min(out_->capacity - queued, buf.size() - done);
          out_->data.insert(out_->data.end(), buf.begin() + done, buf.begin() + done + n);
          done += n;
          Pipe::Wake(out_->readable);
          continue;
        }
      }
      co_await out_->writable.async_receive(kUseTuple);
    }
    co_return done;
  }

  Result<void> Close() override {
    {
      // The two ends see these queues in opposite roles, and scoped_lock takes both mutexes
      // without deadlock if they close at once. Holding both lets Read and Write each check
      // closed_ under the one lock they take.
      std::scoped_lock lock(in_->mu, out_->mu);
      if (closed_) return {};
      closed_ = true;
      in_->reader_gone = true;
      out_->eof = true;
    }
    // Waiters can be on all four channels: this end's own reader and writer, and the peer's.
    for (auto* ch : {&in_->readable, &in_->writable, &out_->readable, &out_->writable}) Pipe::Wake(*ch);
    return {};
  }

  engine::Addr LocalAddr() const override { return local_; }
  engine::Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(engine::Deadline d) override {
    (void)SetReadDeadline(d);
    return SetWriteDeadline(d);
  }
  Result<void> SetReadDeadline(engine::Deadline d) override {
    std::lock_guard lock(in_->mu);
    read_deadline_ = d;
    arm(read_timer_, d, in_, true);
    return {};
  }
  Result<void> SetWriteDeadline(engine::Deadline d) override {
    std::lock_guard lock(out_->mu);
    write_deadline_ = d;
    arm(write_timer_, d, out_, false);
    return {};
  }

 private:
  static bool expired(engine::Deadline d) {
    return d != engine::kNoDeadline && d <= std::chrono::steady_clock::now();
  }
  static void arm(asio::steady_timer& timer, engine::Deadline d, const std::shared_ptr<Pipe>& pipe, bool reader) {
    timer.cancel();
    if (d == engine::kNoDeadline) return;
    timer.expires_at(d);
    // The handler holds the queue weakly, so a pending timer does not keep it alive. Cancelling
    // the timer for a new deadline arrives here as an error and wakes nobody.
    timer.async_wait([weak = std::weak_ptr<Pipe>(pipe), reader](boost::system::error_code ec) {
      if (ec) return;
      if (auto p = weak.lock()) Pipe::Wake(reader ? p->readable : p->writable);
    });
    // An operation already waiting is woken to check the new deadline at once, which matters when
    // that deadline has already passed.
    Pipe::Wake(reader ? pipe->readable : pipe->writable);
  }

  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  engine::Addr local_;
  engine::Addr remote_;
  bool closed_ = false;  // guarded by both pipes' locks when set
  engine::Deadline read_deadline_ = engine::kNoDeadline;
  engine::Deadline write_deadline_ = engine::kNoDeadline;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
};

}  // namespace

std::pair<engine::ConnPtr, engine::ConnPtr> MakeStreamPair(const asio::any_io_executor& ex, StreamPairOptions options) {
  auto a_to_b = std::make_shared<Pipe>(ex, options.capacity);
  auto b_to_a = std::make_shared<Pipe>(ex, options.capacity);
  // The queues are crossed, so what one end writes is what the other reads.
  auto a = std::make_shared<PipeConn>(ex, b_to_a, a_to_b, "pipe-a", "pipe-b");
  auto b = std::make_shared<PipeConn>(ex, a_to_b, b_to_a, "pipe-b", "pipe-a");
  return {a, b};
}

}  // namespace kyr::test
