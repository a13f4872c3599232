#include "base/random.hpp"

#include "base/text.hpp"
#include "platform/platform.hpp"

#include <array>
#include <cstddef>

namespace qm {

std::string uuid4() {
    std::array<unsigned char, 16> b{};
    (void)secureRandom(b); // as before: a failing source leaves zeros
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    return uuidText(b);
}

} // namespace qm
