// Blocking calls (file system, libcurl) run on a thread pool of their own; the awaiting
// coroutine resumes on its own executor with the result. The pool task holds only the
// caller's plain executor, never its coroutine state, so the caller's io_context may end as
// soon as the caller has resumed.
#pragma once

#include <type_traits>
#include <utility>

#include "common/asio.h"

namespace kyr {

namespace detail {

template <typename F>
struct BlockingInitiation {
  asio::thread_pool* pool;
  asio::any_io_executor resume_on;

  template <typename Handler>
  void operator()(Handler handler, F fn) const {
    asio::post(*pool, [handler = std::move(handler), fn = std::move(fn), ex = resume_on]() mutable {
      auto result = fn();
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  }
};

}  // namespace detail

// Runs `fn` on `pool` and gives its result.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> RunBlocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  // The initiation (which holds an executor) and the operation stay out of the co_await
  // expression: GCC 12 destroys such temporaries twice, releasing the executor twice.
  detail::BlockingInitiation<F> init{&pool, std::move(ex)};
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(init), asio::use_awaitable,
                                                                            std::move(fn));
  co_return co_await std::move(op);
}

}  // namespace kyr
