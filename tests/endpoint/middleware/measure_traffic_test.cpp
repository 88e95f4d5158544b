/*
 * Checks that traffic metering counts body bytes in both directions, for ordinary exchanges and
 * for connections a handler takes over. Requests run through a real server with the metering
 * middleware around gzip, and the totals are read from a shared Statistics object afterwards. A
 * last test calls ResponseModifier directly on a stub writer to cover the failure paths.
 */
#include "endpoint/middleware/measure_traffic.h"

#include <gtest/gtest.h>

#include "endpoint/http/gzip.h"
#include "support/http_server_fixture.h"

namespace kyr::endpoint::middleware {
namespace {

class MeasureTrafficTest : public http::ServerFixture {
 protected:
  // 1 << 30 lies far above what these tests move, so the callback of statistics_, which fails the
  // test, stays silent.
  MeasureTrafficTest() { statistics_.UpdateLimit(1 << 30); }

  // The router's order: metering outside compression.
  test::HttpTestClient ConnectMetered(http::HandlerPtr inner) {
    // The first middleware in the list is the outermost. Metering therefore sees the bytes gzip
    // has produced; in the reverse order it would count the 5000 bytes of the plain page.
    return Connect(http::Chain(std::move(inner), {[this](http::HandlerPtr next) {
                                                    return MiddlewareMeasureTraffic(std::move(next), statistics_);
                                                  },
                                                  http::GzipMiddleware()}));
  }

  usage::Statistics statistics_{[] { ADD_FAILURE() << "allowance reached"; }};
};

TEST_F(MeasureTrafficTest, CountsDeclaredBodiesAndCompressedResponses) {
  std::string page(5000, 'p');
  auto client = ConnectMetered(http::HandlerFunc([&](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    (void)co_await req.ReadBody(1 << 20);
    co_await w.WriteString(req.Path() == "/page" ? std::string_view(page) : "tiny");
  }));
  std::size_t compressed = 0;
  // Checks inside the coroutines use EXPECT, because ASSERT contains a plain return, which a
  // coroutine does not allow.
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"));
    EXPECT_EQ((co_await client.Receive())->body, "tiny");
    // A chunked body has no declared length and adds nothing inbound.
    EXPECT_TRUE(co_await client.Send("POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n"));
    EXPECT_EQ((co_await client.Receive())->body, "tiny");
    EXPECT_TRUE(co_await client.Send("GET /page HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
    auto r = co_await client.Receive();
    EXPECT_EQ(r->Field("Content-Encoding"), "gzip");
    // Taken from the body as received, so the expected total does not depend on how well the gzip
    // library packs the page.
    compressed = r->body.size();
  }());
  EXPECT_LT(compressed, page.size());
  // Inbound is the declared 10 alone. Outbound is "tiny" twice, 4 + 4, plus the compressed page;
  // header bytes are in neither sum.
  EXPECT_EQ(statistics_.GetStatistics(), (usage::TrafficTotals{10, static_cast<std::int64_t>(4 + 4 + compressed)}));
}

TEST_F(MeasureTrafficTest, CountsBothDirectionsOfATakenOverConnection) {
  auto client = ConnectMetered(http::HandlerFunc([](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    w.WriteHeader(101);
    auto conn = co_await w.Hijack();
    EXPECT_TRUE(conn.has_value());
    std::byte buf[64];
    auto n = co_await (*conn)->Read(buf);  // "ping!"
    EXPECT_TRUE(n.has_value());
    std::string_view reply = "pong, longer";
    EXPECT_TRUE(co_await (*conn)->Write(std::as_bytes(std::span(reply))));
    (void)(*conn)->Close();
  }));
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n"));
    EXPECT_EQ((co_await client.Receive(true))->status, 101u);
    // Sent only after the 101 has arrived, so these 5 bytes belong to the taken-over connection
    // and not to the request.
    EXPECT_TRUE(co_await client.Send("ping!"));
    EXPECT_EQ(co_await client.ReadToEnd(), "pong, longer");
  }());
  // 5 bytes for "ping!" and 12 for "pong, longer"; the upgrade request and the 101 head add
  // nothing.
  EXPECT_EQ(statistics_.GetStatistics(), (usage::TrafficTotals{5, 12}));
}

TEST(ResponseModifierTest, WriterWithoutConnectionCannotBeTakenOver) {
  // A minimal writer with no connection behind it, whose Write always fails.
  struct Recorder final : http::ResponseWriter {
    http::bhttp::fields fields;
    http::bhttp::fields& Header() override { return fields; }
    void WriteHeader(unsigned) override {}
    asio::awaitable<Result<void>> Write(std::span<const std::byte>) override { co_return Fail("closed"); }
    asio::awaitable<Result<void>> Flush() override { co_return Result<void>{}; }
  } recorder;
  usage::Statistics statistics([] {});
  ResponseModifier modifier(recorder, statistics);
  asio::io_context ioc;
  test::RunCoroutine(ioc, [&]() -> asio::awaitable<void> {
    auto conn = co_await modifier.Hijack();
    EXPECT_EQ(conn.error().Text(), "http.Hijacker interface is not supported");
    EXPECT_FALSE(co_await modifier.WriteString("abc"));  // a failed write counts nothing
  }());
  // Neither the refused takeover nor the three bytes of the failed write may leave a trace in the
  // totals.
  EXPECT_EQ(statistics.GetStatistics(), (usage::TrafficTotals{0, 0}));
}

}  // namespace
}  // namespace kyr::endpoint::middleware
