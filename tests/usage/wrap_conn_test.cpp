#include "usage/wrap_conn.h"

#include <gtest/gtest.h>

#include "support/run_coroutine.h"
#include "support/stream_pair.h"
#include "usage/connection_limiter.h"

namespace kyr::usage {
namespace {

TEST(WrapConnTest, CountsSuccessfulIoAndGivesTheSlotBackOnce) {
  asio::io_context ioc;
  auto [a, b] = test::MakeStreamPair(ioc.get_executor());
  ConnectionLimiter limiter(10, 10);
  ASSERT_TRUE(limiter.Try());
  std::size_t read = 0, written = 0;
  auto wrapped = std::make_shared<WrapConn>(
      a, [&] { limiter.CloseConnection(); }, [&](std::size_t n) { read += n; },
      [&](std::size_t n) { written += n; });
  EXPECT_EQ(wrapped->RemoteAddr(), a->RemoteAddr());
  test::RunCoroutine(ioc, [&]() -> asio::awaitable<void> {
    std::string_view out = "hello";
    EXPECT_TRUE(co_await wrapped->Write(std::as_bytes(std::span(out))));
    std::string_view in = "abc";
    EXPECT_TRUE(co_await b->Write(std::as_bytes(std::span(in))));
    std::byte buf[16];
    EXPECT_EQ(co_await wrapped->Read(buf), 3u);
    (void)b->Close();
    EXPECT_FALSE(co_await wrapped->Read(buf));  // end of stream: not counted
  }());
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(written, 5u);
  // A join closes each side more than once; the limiter sees one release and another
  // connection's slot is untouched.
  ASSERT_TRUE(limiter.Try());
  (void)wrapped->Close();
  (void)wrapped->Close();
  EXPECT_EQ(limiter.Alive(), 1);
}

}  // namespace
}  // namespace kyr::usage
