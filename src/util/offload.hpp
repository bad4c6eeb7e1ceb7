#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>

namespace kesta::util {

namespace asio = boost::asio;

// The small pool that runs blocking work (instrument I/O, analyses,
// charts, reports, child processes) away from the loop.
asio::thread_pool& worker_pool();

// Runs fn on the worker pool and resumes the calling coroutine on its own
// executor with fn's result; an exception of fn is rethrown there.
// fn must own copies of its inputs: it must not touch loop-owned state.
//
// Pass a named callable (`auto job = [name] {...}; co_await offload(std::move(job));`):
// g++ 12 copies a temporary that lives across a co_await bitwise into the
// coroutine frame, which corrupts captures such as std::string. The same
// holds for every temporary with such members inside a co_await expression.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> offload(F fn) {
    using R = std::invoke_result_t<F&>;
    auto loop = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<R>) {
        auto initiation = [loop, fn = std::move(fn)](auto handler) mutable {
            asio::post(worker_pool(),
                       [loop, fn = std::move(fn), handler = std::move(handler)]() mutable {
                           std::exception_ptr failure;
                           try {
                               fn();
                           } catch (...) {
                               failure = std::current_exception();
                           }
                           asio::post(loop, [handler = std::move(handler), failure]() mutable {
                               handler(failure);
                           });
                       });
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
            std::move(initiation), asio::use_awaitable);
    } else {
        auto initiation = [loop, fn = std::move(fn)](auto handler) mutable {
            asio::post(worker_pool(),
                       [loop, fn = std::move(fn), handler = std::move(handler)]() mutable {
                           std::exception_ptr failure;
                           std::optional<R> value;
                           try {
                               value.emplace(fn());
                           } catch (...) {
                               failure = std::current_exception();
                           }
                           asio::post(loop, [handler = std::move(handler), failure,
                                             value = std::move(value)]() mutable {
                               handler(failure, std::move(value));
                           });
                       });
        };
        std::optional<R> result =
            co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::exception_ptr, std::optional<R>)>(
                std::move(initiation), asio::use_awaitable);
        co_return std::move(*result);
    }
}

}  // namespace kesta::util
