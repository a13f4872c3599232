#include "base/durable_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

TEST(DurableFile, ReplacesTheWholeFile) {
    const struct {
        const char* what;
        std::optional<std::string> before;
        std::string bytes;
    } cases[] = {
        {"a new file", std::nullopt, R"({"version":1})"},
        {"a longer file by a shorter one", std::string(10'000, 'x'), "short"},
        {"by nothing", "something", ""},
        {"by bytes of every value", "old", std::string("\0\x01\xff\r\n", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto target = dir.path() / "site.json";
        if (c.before) std::ofstream(target, std::ios::binary) << *c.before;
        EXPECT_FALSE(replaceFileDurably(target, c.bytes, 0600));
        EXPECT_EQ(readFile(target), c.bytes);
        EXPECT_FALSE(fs::exists(dir.path() / "site.json.tmp"));
    }
}

TEST(DurableFile, AFailureChangesNothing) {
    TempDir dir;
    const auto missing = dir.path() / "no such folder" / "site.json";
    EXPECT_TRUE(replaceFileDurably(missing, "bytes", 0600));
    EXPECT_FALSE(fs::exists(missing.parent_path()));

    // A folder where the file should be: the rename fails and the folder stays.
    const auto folder = dir.path() / "taken";
    fs::create_directories(folder / "inside");
    EXPECT_TRUE(replaceFileDurably(folder, "bytes", 0600));
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_FALSE(fs::exists(dir.path() / "taken.tmp"));
}

} // namespace
} // namespace qm
