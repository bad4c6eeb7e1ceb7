#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <type_traits>

#include "util/offload.hpp"

namespace kesta::instruments {

// util::offload for a job that owns copies of its inputs. g++ 12 destroys a
// temporary with non-trivial members twice when it sits inside a co_await
// expression (util::offload's own initiation is one), so the job stays here
// and util::offload only sees a pointer to it. Pass a named job, not a
// temporary lambda, for the same reason.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload_owned(F job) {
    auto owned = std::make_unique<F>(std::move(job));
    F* raw = owned.get();
    co_return co_await util::offload([raw] { return (*raw)(); });
}

}  // namespace kesta::instruments
