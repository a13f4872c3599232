// What the discovery sockets heard, by the address each datagram came from:
// the watch's cheapest sign of life, since a device heard from after its
// last check needs no question at all (diagnostics/presence_check.hpp).
//
// The book is a service of the io_context, which the program registers while
// it watches (HeardBook::of); every reader notes what it reads through a
// HeardTally of its own, so a protocol's shell needs no part in it. Tests
// that register no book note nothing.
#pragma once

#include "platform/asio_alias.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qm {

// The book holds at most this many addresses: more than a site's devices,
// while a flood of forged sources cannot grow it without end.
inline constexpr std::size_t heardBookLimit = 8192;

// Thread safety: every member may be called from any thread; mu_ is held for
// a lookup or an insertion only, never with another lock.
class HeardBook : public asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;
    static asio::execution_context::id id;

    explicit HeardBook(asio::execution_context& ctx) : service(ctx) {}

    // The book of the context, made on the first call.
    static HeardBook& of(asio::execution_context& ctx);

    // Counting on or off; turning it off forgets what was heard.
    void listen(bool on);
    bool listening() const { return on_.load(std::memory_order_relaxed); }

    // A datagram from `from` at `at` (ignored while not listening).
    void note(const boost::asio::ip::address_v4& from, Clock::time_point at);

    // When the last datagram from the address was noted.
    std::optional<Clock::time_point> lastHeard(const boost::asio::ip::address_v4& from) const;

    // The addresses noted since the last call, each once.
    std::vector<boost::asio::ip::address_v4> takeFresh();

private:
    void shutdown() override {}

    struct Heard {
        Clock::time_point at;
        bool fresh = false; // noted since the last takeFresh
    };
    std::atomic<bool> on_{false};
    mutable std::mutex mu_;
    std::unordered_map<std::uint32_t, Heard> heard_;
    std::vector<boost::asio::ip::address_v4> fresh_;
};

// One reader's way into the book: a time and a lookup per datagram, and the
// book's lock only for the first datagram of an address in each
// tallyResolution, so a burst costs the book nearly nothing. Not thread-safe:
// one per reader.
class HeardTally {
public:
    // Finds the book of the executor's context, if one was registered.
    explicit HeardTally(const asio::any_io_executor& ex);

    void note(const boost::asio::ip::udp::endpoint& from);

private:
    HeardBook* book_ = nullptr;
    std::unordered_map<std::uint32_t, HeardBook::Clock::time_point> recent_; // noted in the book, when
};

inline constexpr std::chrono::milliseconds tallyResolution{250};

} // namespace qm
