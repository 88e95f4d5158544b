// Turns failures that would end a task into error values.
#pragma once

#include <exception>
#include <functional>

#include "common/asio.h"
#include "common/result.h"

namespace kyr::engine {

// Runs `action`; an exception escaping it becomes "Panic error: " + its cause.
inline Result<void> PanicToError(const std::function<void()>& action) {
  try {
    action();
    return {};
  } catch (const std::exception& e) {
    return Fail(std::string("Panic error: ") + e.what());
  } catch (...) {
    return Fail("Panic error: unknown");
  }
}

// Sends `value` into a queue that another task may close at any time. A closed queue gives
// "Panic error: send on closed channel" and the value is dropped.
template <typename Channel, typename T>
asio::awaitable<Result<void>> SendOrError(Channel& ch, T value) {
  auto [ec] = co_await ch.async_send(boost::system::error_code{}, std::move(value), kUseTuple);
  if (ec) co_return Fail("Panic error: send on closed channel");
  co_return Result<void>{};
}

}  // namespace kyr::engine
