#include "base/random.hpp"

#include "platform/platform.hpp"

#include <array>
#include <cstddef>

namespace qm {

std::string uuid4() {
    std::array<unsigned char, 16> b{};
    (void)secureRandom(b); // as before: a failing source leaves zeros
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

} // namespace qm
