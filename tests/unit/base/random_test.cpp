#include "base/random.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>

namespace qm {
namespace {

TEST(Wsd, Uuid4IsRandomVersion4) {
    static const RE2 form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto u = uuid4();
        ASSERT_TRUE(RE2::FullMatch(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

} // namespace
} // namespace qm
