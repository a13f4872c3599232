#include "manuals.hpp"
#include "platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qm {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DataDir, FollowsTheXdgRules) {
    const struct {
        std::optional<std::string> xdg, home;
        std::string want;
    } cases[] = {
        {"/x/conf", "/home/u", "/x/conf/Tarrowin Quillmap"},
        {std::nullopt, "/home/u", "/home/u/.config/Tarrowin Quillmap"},
        {"", "/home/u", "/home/u/.config/Tarrowin Quillmap"},
        {"relative/conf", "/home/u", "/home/u/.config/Tarrowin Quillmap"}, // relative: ignored
        {std::nullopt, std::nullopt, "/tmp/q/Tarrowin Quillmap"},
    };
    ScopedEnv tmp("TMPDIR", "/tmp/q");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
        EXPECT_EQ(dataDir(), c.want);
    }
}

} // namespace
} // namespace qm
