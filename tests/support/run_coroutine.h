// Runs a coroutine to its end on a fresh or given io_context, for tests.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "common/asio.h"

// gtest's ASSERT_* return from the function, which a coroutine cannot; these end the
// coroutine instead (only in coroutines returning awaitable<void>).
#define CO_ASSERT_TRUE(cond)                               \
  do {                                                     \
    if (!(cond)) {                                         \
      ADD_FAILURE() << "expected true: " #cond;            \
      co_return;                                           \
    }                                                      \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace kyr::test {

// Runs `task` on `ioc` until it ends (or `limit` passes, which throws) and gives its value.
// Other work on `ioc` keeps running while the task runs.
template <typename T>
T RunCoroutine(asio::io_context& ioc, asio::awaitable<T> task,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value.emplace(std::move(v));
    done = true;
  });
  ioc.restart();
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    if (ioc.run_one_for(std::chrono::milliseconds(50)) == 0 && ioc.stopped()) ioc.restart();
  }
  if (!done) throw std::runtime_error("coroutine did not end in time");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void RunCoroutine(asio::io_context& ioc, asio::awaitable<void> task,
                         std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  RunCoroutine<bool>(ioc, wrapped(std::move(task)), limit);
}

}  // namespace kyr::test
