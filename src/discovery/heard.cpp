#include "discovery/heard.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace qm {

namespace ip = boost::asio::ip;

asio::execution_context::id HeardBook::id;

HeardBook& HeardBook::of(asio::execution_context& ctx) { return asio::use_service<HeardBook>(ctx); }

void HeardBook::listen(bool on) {
    std::lock_guard lk(mu_);
    on_.store(on, std::memory_order_relaxed);
    if (on) return;
    heard_.clear();
    fresh_.clear();
}

void HeardBook::note(const ip::address_v4& from, Clock::time_point at) {
    if (!listening()) return;
    std::lock_guard lk(mu_);
    if (heard_.size() >= heardBookLimit && !heard_.contains(from.to_uint())) {
        heard_.clear(); // what a flood left is worth less than what comes next
        fresh_.clear();
    }
    auto& h = heard_[from.to_uint()];
    h.at = std::max(h.at, at);
    if (!h.fresh) {
        h.fresh = true;
        fresh_.push_back(from);
    }
}

std::optional<HeardBook::Clock::time_point> HeardBook::lastHeard(const ip::address_v4& from) const {
    std::lock_guard lk(mu_);
    const auto it = heard_.find(from.to_uint());
    if (it == heard_.end()) return std::nullopt;
    return it->second.at;
}

std::vector<ip::address_v4> HeardBook::takeFresh() {
    std::lock_guard lk(mu_);
    for (const auto& a : fresh_)
        if (const auto it = heard_.find(a.to_uint()); it != heard_.end()) it->second.fresh = false;
    return std::exchange(fresh_, {});
}

HeardTally::HeardTally(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    if (asio::has_service<HeardBook>(ctx)) book_ = &asio::use_service<HeardBook>(ctx);
}

void HeardTally::note(const ip::udp::endpoint& from) {
    if (!book_ || !book_->listening() || !from.address().is_v4()) return;
    const auto now = HeardBook::Clock::now();
    const auto key = from.address().to_v4().to_uint();
    auto [it, fresh] = recent_.try_emplace(key, now);
    if (!fresh && now - it->second < tallyResolution) return;
    it->second = now;
    if (recent_.size() > heardBookLimit) recent_.clear();
    book_->note(from.address().to_v4(), now);
}

} // namespace qm
