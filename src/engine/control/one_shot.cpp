/*
 * Suspends a coroutine until the signal's channel closes, unless already fired.
 */
#include "engine/control/one_shot.h"

namespace kyr::engine::control {

asio::awaitable<void> OneShot::Wait() {
  if (Fired()) co_return;
  auto [ec] = co_await ch_.async_receive(kUseTuple);
  (void)ec;
}

}  // namespace kyr::engine::control
