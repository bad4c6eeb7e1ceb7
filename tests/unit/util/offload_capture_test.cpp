#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "util/offload.hpp"

namespace kesta::util {

// Captures with their own storage (short and long strings) survive the trip
// to the pool and back; under the sanitizers a bitwise copy would show.
TEST(Offload, CallablesOwningStringsReachThePoolIntact) {
    asio::io_context loop;
    std::string short_result, long_result;
    bool void_ran = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            std::string type = "bin";
            std::string text(200, 'x');
            auto short_job = [type] { return type + "!"; };
            short_result = co_await offload(std::move(short_job));
            auto long_job = [text, type] { return text + type; };
            long_result = co_await offload(std::move(long_job));
            auto void_job = [type, &void_ran] { void_ran = type == "bin"; };
            co_await offload(std::move(void_job));
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(short_result, "bin!");
    EXPECT_EQ(long_result, std::string(200, 'x') + "bin");
    EXPECT_TRUE(void_ran);
}

}  // namespace kesta::util
