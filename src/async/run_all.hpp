// Running a batch of coroutines side by side and waiting for all of them.
#pragma once

#include "platform/asio_alias.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace qm {

// Starts every task on the caller's executor (so a caller on a strand keeps
// them on that strand) and returns when the last one has ended. A task that
// throws ends alone; the others run on.
inline asio::awaitable<void> runAll(std::vector<asio::awaitable<void>> tasks) {
    if (tasks.empty()) co_return;
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::move(tasks.front()), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

} // namespace qm
