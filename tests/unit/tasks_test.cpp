#include "tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qm {
namespace {

// The work runs off the caller's thread, takes its captures along by value,
// and the caller resumes on its own executor with the result.
TEST(Offload, RunsOffTheLoopWithItsCaptures) {
    asio::io_context io;
    const auto loop = std::this_thread::get_id();
    std::string text(100, 'x'); // past the small-string buffer
    std::string result;
    bool elsewhere = false, backHome = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await offload([text, &elsewhere, loop] {
                elsewhere = std::this_thread::get_id() != loop;
                return text + "!";
            });
            backHome = std::this_thread::get_id() == loop;
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_EQ(result, text + "!");
    EXPECT_TRUE(elsewhere);
    EXPECT_TRUE(backHome);
}

} // namespace
} // namespace qm
