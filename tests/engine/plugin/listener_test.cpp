/*
 * Checks the plugin listener as a queue of connections between PutConn and Accept, using fake
 * connections that are told apart by a number. The tests cover order, waiting on a full or empty
 * queue, closing with connections still queued, and several producers on several threads. Most
 * steps run the io_context by hand, so a test can look at the state while a coroutine is still
 * waiting.
 */
#include "engine/plugin/listener.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/run_coroutine.h"

namespace kyr::engine::plugin {
namespace {

// A connection that only carries an identity.
class FakeConn : public Conn {
 public:
  explicit FakeConn(int id) : id(id) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(EndOfStream()); }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  const int id;
};

// The static cast holds only because the connections in these tests are all created as FakeConn.
int idOf(const ConnPtr& conn) { return static_cast<FakeConn&>(*conn).id; }

TEST(Listener, HandsOutQueuedConnectionsInOrderEvenAfterClose) {
  asio::io_context ioc;
  Listener listener(ioc.get_executor());
  // The lambda captures by reference and is called at once. Its closure lives until the end of
  // this full statement, which covers the whole run of the coroutine.
  kyr::test::RunCoroutine(ioc, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE((co_await listener.PutConn(std::make_shared<FakeConn>(i))).has_value());
    auto first = co_await listener.Accept();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(idOf(*first), 0);

    EXPECT_TRUE(listener.Close().has_value());
    EXPECT_TRUE(listener.Close().has_value());
    auto late = co_await listener.PutConn(std::make_shared<FakeConn>(9));
    CO_ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().Text(), "listener closed");

    // Connections 1 and 2 were queued before the close and still come out. Only then does Accept
    // report the closed listener.
    for (int want : {1, 2}) {
      auto next = co_await listener.Accept();
      CO_ASSERT_TRUE(next.has_value());
      EXPECT_EQ(idOf(*next), want);
    }
    auto end = co_await listener.Accept();
    CO_ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().Text(), "listener closed");
  }());
  EXPECT_EQ(listener.Addr(), (Addr{"tcp", ":0"}));
}

// A full queue makes PutConn wait; Close wakes a waiting Accept and keeps what waiting senders held.
TEST(Listener, WaitersWakeOnSpaceAndOnClose) {
  asio::io_context ioc;
  Listener listener(ioc.get_executor());
  // These 64 calls fill the queue without waiting, so the next one, with id 64, has to wait.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(kyr::test::RunCoroutine(ioc, listener.PutConn(std::make_shared<FakeConn>(i))).has_value());
  }
  bool put_done = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await listener.PutConn(std::make_shared<FakeConn>(64))).has_value());
    put_done = true;
  }, asio::detached);
  // A context that ran out of work stays stopped, and poll() would do nothing until it is
  // restarted.
  ioc.restart();
  ioc.poll();
  EXPECT_FALSE(put_done);
  ASSERT_EQ(idOf(kyr::test::RunCoroutine(ioc, listener.Accept()).value()), 0);
  ioc.restart();
  ioc.poll();
  EXPECT_TRUE(put_done);

  std::set<int> seen;
  // Takes ids 1 to 64, including the one whose sender had to wait. The set would come out smaller
  // if one were handed out twice.
  for (int i = 1; i <= 64; ++i) seen.insert(idOf(kyr::test::RunCoroutine(ioc, listener.Accept()).value()));
  EXPECT_EQ(seen.size(), 64u);

  // The empty optional means Accept has not returned yet, which differs from having returned an
  // error.
  std::optional<Result<ConnPtr>> waiting;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { waiting = co_await listener.Accept(); }, asio::detached);
  ioc.restart();
  ioc.poll();
  EXPECT_FALSE(waiting.has_value());
  EXPECT_TRUE(listener.Close().has_value());
  ioc.restart();
  ioc.poll();
  ASSERT_TRUE(waiting.has_value());
  ASSERT_FALSE(waiting->has_value());
  EXPECT_EQ(waiting->error().Text(), "listener closed");
}

TEST(Listener, ConcurrentProducersLoseNothing) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
  Listener listener(ioc.get_executor());
  constexpr int kProducers = 4, kEach = 100;
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(ioc, [&listener, p]() -> asio::awaitable<void> {
      // Ids do not overlap between producers: producer 2 at step 5 sends 205, and together they
      // cover 0 to 399.
      for (int i = 0; i < kEach; ++i) (void)co_await listener.PutConn(std::make_shared<FakeConn>(p * kEach + i));
    }, asio::detached);
  }
  std::promise<std::set<int>> result;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    std::set<int> ids;
    while (ids.size() < kProducers * kEach) {
      auto conn = co_await listener.Accept();
      if (!conn) break;
      ids.insert(idOf(*conn));
    }
    result.set_value(std::move(ids));
  }, asio::detached);
  // Blocks the main thread until the consumer is done, so the listener is closed and the threads
  // are joined only after that.
  auto ids = result.get_future().get();
  EXPECT_TRUE(listener.Close().has_value());
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProducers * kEach));
}

}  // namespace
}  // namespace kyr::engine::plugin
