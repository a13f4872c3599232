#include "sweep.hpp"

#include "platform.hpp"
#include "tasks.hpp"
#include "text.hpp"

#include <re2/re2.h>

namespace qm {

namespace {

// Compiled once at program start; read-only afterwards, so shared freely.
const RE2 arpAddress(R"(\b(\d{1,3}(?:\.\d{1,3}){3})\b)");
const RE2 arpMac(R"(\b([0-9a-fA-F]{1,2}(?:[:-][0-9a-fA-F]{1,2}){5})\b)");

// "0-1B-2c:3d:4e:5f" -> "00:1b:2c:3d:4e:5f".
std::string normaliseMac(std::string_view raw) {
    std::string out;
    std::string group;
    const auto flush = [&] {
        if (!out.empty()) out += ':';
        if (group.size() == 1) out += '0';
        out += group;
        group.clear();
    };
    for (char c : asciiLower(raw)) {
        if (c == ':' || c == '-')
            flush();
        else
            group += c;
    }
    flush();
    return out;
}

bool ignoredMac(std::string_view mac) {
    return mac == "ff:ff:ff:ff:ff:ff" || mac == "00:00:00:00:00:00" || startsWith(mac, "01:00:5e");
}

} // namespace

std::map<std::string, std::string> parseArp(std::string_view text) {
    std::map<std::string, std::string> table;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        re2::StringPiece addr, mac;
        const re2::StringPiece piece(line.data(), line.size());
        if (!RE2::PartialMatch(piece, arpAddress, &addr) || !RE2::PartialMatch(piece, arpMac, &mac)) continue;
        auto norm = normaliseMac(std::string_view(mac.data(), mac.size()));
        if (ignoredMac(norm)) continue;
        table[std::string(addr.data(), addr.size())] = std::move(norm);
    }
    return table;
}

asio::awaitable<std::map<std::string, std::string>> arpTable() {
    co_return co_await offload([] { return parseArp(neighbourTableText()); });
}

asio::awaitable<void> readARP(Store& store) {
    for (const auto& [addrText, mac] : co_await arpTable()) {
        boost::system::error_code ec;
        const auto addr = boost::asio::ip::make_address(addrText, ec);
        if (ec) continue;
        store.Update(addr, [&mac](Device& d) {
            if (d.MAC.empty()) d.MAC = mac;
        });
    }
}

asio::awaitable<void> sweepScan(const CancelSignal&, Store& store, Progress) { co_await readARP(store); }

} // namespace qm
