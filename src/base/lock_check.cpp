#include "base/lock_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace qm {

void lockRuleBroken(const char* rule) {
    std::fprintf(stderr, "lock rule broken: %s\n", rule);
    std::fflush(stderr);
    std::abort();
}

} // namespace qm
