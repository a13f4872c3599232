// Feeds a device's web page to the title extraction, as the web page probe does.
#include "discovery/sweep.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view page(reinterpret_cast<const char*>(data), size);
    const auto title = qm::pageTitle(page.substr(0, 65536));
    // The title is made of the page's bytes: unescaping only shortens them.
    if (title.size() > page.size()) std::abort();
    if (qm::htmlUnescape(page).size() > page.size()) std::abort();
    return 0;
}
