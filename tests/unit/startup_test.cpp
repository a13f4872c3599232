#include "startup.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm {
namespace {

TEST(Options, ParseLikeTheUsageSays) {
    const struct {
        std::vector<const char*> args;
        int exit; // -1: parsed
        bool noBrowser;
        long long port;
    } cases[] = {
        {{}, -1, false, 47615},
        {{"-no-browser"}, -1, true, 47615},
        {{"--no-browser=false"}, -1, false, 47615},
        {{"-port", "8080"}, -1, false, 8080},
        {{"-port=0"}, -1, false, 0},
        {{"--port=70000", "-no-browser"}, -1, true, 70000},
        {{"-h"}, 0, false, 0},
        {{"-help"}, 0, false, 0},
        {{"-port"}, 2, false, 0},
        {{"-port", "abc"}, 2, false, 0},
        {{"-port=12x"}, 2, false, 0},
        {{"-no-browser=maybe"}, 2, false, 0},
        {{"-verbose"}, 2, false, 0},
        {{"extra"}, 2, false, 0},
        {{"---port=1"}, 2, false, 0},
        {{"-"}, 2, false, 0},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"quillmap"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (auto a : argv) trace += std::string(a) + " ";
        SCOPED_TRACE(trace);
        auto r = parseOptions(static_cast<int>(argv.size()), argv.data());
        if (c.exit < 0) {
            ASSERT_TRUE(std::holds_alternative<Options>(r));
            EXPECT_EQ(std::get<Options>(r).noBrowser, c.noBrowser);
            EXPECT_EQ(std::get<Options>(r).port, c.port);
        } else {
            ASSERT_TRUE(std::holds_alternative<OptionsExit>(r));
            const auto& e = std::get<OptionsExit>(r);
            EXPECT_EQ(e.status, c.exit);
            EXPECT_NE(e.text.find("do not open the browser"), std::string::npos);
            EXPECT_NE(e.text.find("preferred local port"), std::string::npos);
        }
    }
}

TEST(Token, ThirtyTwoLowerHexDigitsFreshEachTime) {
    const auto a = newToken(), b = newToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(InstanceFile, ExactText) {
    EXPECT_EQ(instanceText("http://127.0.0.1:47615/#0123"), R"({"URL":"http://127.0.0.1:47615/#0123"})");
}

TEST(InstanceFile, AnythingUnreadableMeansNoOtherCopy) {
    test::TempDir dir;
    const auto file = dir.path() / "instance.json";
    const struct {
        const char* why;
        std::optional<std::string> text; // nothing: a folder stands there
        std::optional<std::string> url;
    } cases[] = {
        {"a copy's address", R"({"URL":"http://127.0.0.1:47615/#ab"})", "http://127.0.0.1:47615/#ab"},
        {"a folder", std::nullopt, std::nullopt},
        {"not JSON", "{\"URL\":", std::nullopt},
        {"no address", R"({"url":"http://127.0.0.1:1/"})", std::nullopt},
        {"an empty address", R"({"URL":""})", std::nullopt},
    };
    EXPECT_EQ(readInstanceURL(file), std::nullopt) << "no file";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove_all(file);
        if (c.text) std::ofstream(file, std::ios::binary) << *c.text;
        else std::filesystem::create_directory(file);
        EXPECT_EQ(readInstanceURL(file), c.url);
    }
}

} // namespace
} // namespace qm
