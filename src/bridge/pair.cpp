#include "bridge/pair.h"

#include <atomic>

#include "engine/io/buffer_pool.h"

namespace kyr::bridge {
namespace {

// Large reads keep the system calls per byte low on bulk transfers.
constexpr std::size_t kCopyBufferSize = 64 * 1024;
// How long the closing frame may wait behind a write that a silent peer does not take.
constexpr std::chrono::seconds kCloseLimit{5};

bool reportable(const Result<std::size_t>& r) {
  return !r && !engine::IsEndOfStream(r.error()) &&
         r.error().Text().find("use of closed network connection") == std::string::npos;
}

struct PairState {
  std::shared_ptr<ws::WebSocketConn> ws;
  engine::ConnPtr tcp;
  std::atomic<bool> ending{false};

  // The first copy to end closes the pair: the TCP side first, so that the other copy stops
  // reading it, then the closing frame behind any write in flight.
  asio::awaitable<void> end() {
    if (ending.exchange(true)) co_return;
    (void)tcp->Close();
    co_await ws->SendClose(kCloseLimit);
    (void)ws->Close();
  }
};

asio::awaitable<void> copyWsToTcp(std::shared_ptr<PairState> state, CopyErrorReporter report) {
  engine::Buffer buf = engine::GetBuf(kCopyBufferSize);
  for (;;) {
    auto n = co_await state->ws->Read(buf);
    if (n) n = co_await state->tcp->Write(std::span(buf).first(*n));
    if (n) continue;
    if (reportable(n) && report) report(n.error());
    break;
  }
  engine::PutBuf(std::move(buf));
  co_await state->end();
}

asio::awaitable<void> copyTcpToWs(std::shared_ptr<PairState> state, CopyErrorReporter report) {
  engine::Buffer buf = engine::GetBuf(kCopyBufferSize);
  for (;;) {
    auto n = co_await state->tcp->Read(buf);
    // The buffer is ours to spend: the client side masks it in place.
    if (n) n = co_await state->ws->WriteOwned(std::span(buf).first(*n));
    if (n) continue;
    if (reportable(n) && report) report(n.error());
    break;
  }
  engine::PutBuf(std::move(buf));
  co_await state->end();
}

}  // namespace

asio::awaitable<void> RunPair(std::shared_ptr<ws::WebSocketConn> ws, engine::ConnPtr tcp,
                              CopyErrorReporter ws_to_tcp, CopyErrorReporter tcp_to_ws) {
  using namespace asio::experimental::awaitable_operators;
  auto state = std::make_shared<PairState>();
  state->ws = std::move(ws);
  state->tcp = std::move(tcp);
  co_await (copyWsToTcp(state, std::move(ws_to_tcp)) && copyTcpToWs(state, std::move(tcp_to_ws)));
}

}  // namespace kyr::bridge
