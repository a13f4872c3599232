// Reads any text as a site's event file and checks what the reader promises:
// ids ascending, each once and below the next id; the bound kept; and what
// was read writes a file that reads back the same. The answers of the events
// route and the CSV are written from what was read.
#include "site/watch_events.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto now = WallTime(std::chrono::milliseconds(1797292800000)); // 2026-12-15

    const auto log = EventLog::read(text, now);
    if (log.events().size() > maxEvents) std::abort();
    std::uint64_t last = 0;
    for (const auto& e : log.events()) {
        if (e.Id <= last || e.Id >= log.nextId() || e.Time < now - eventsKeptFor) std::abort();
        if (!isDeviceEvent(e.Kind) && !(e.IP.empty() && e.Key.empty() && e.Name.empty())) std::abort();
        last = e.Id;
    }

    // Invalid UTF-8 is written as the escape \ufffd and reads back as the
    // character itself, so a file that had some is stable one round later.
    const auto once = log.fileText();
    const auto twice = EventLog::read(once, now).fileText();
    if (once.find("\\ufffd") == std::string::npos && twice != once) std::abort();
    if (EventLog::read(twice, now).fileText() != twice) std::abort();

    const auto page = log.after(last / 2, 7);
    if (page.size() > 7 || (!page.empty() && page.front().Id <= last / 2)) std::abort();
    (void)eventsAnswer(page);
    (void)eventsCsv(log);
    return 0;
}
