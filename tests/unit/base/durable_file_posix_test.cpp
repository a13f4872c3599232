// A write that the system cuts short, as on a full disk: a file-size limit
// (RLIMIT_FSIZE) below the new content's size makes the write fail partway,
// for any user and without a file system of its own.
#include "base/durable_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace qm {
namespace {

namespace fs = std::filesystem;

// Lowers the process's file-size limit for one scope. A write past the limit
// then fails with EFBIG instead of the process being stopped by SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = old_;
        lower.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldSignal_);
    }
    bool set() const { return set_; }

private:
    rlimit old_{};
    void (*oldSignal_)(int) = SIG_DFL;
    bool set_ = false;
};

TEST(DurableFile, AWriteCutShortLeavesTheOldFileWhole) {
    test::TempDir dir;
    const auto target = dir.path() / "site.json";
    const std::string old(20'000, 'o'); // larger than the limit: only new writes are held to it
    std::ofstream(target, std::ios::binary) << old;
    const std::string bigger(100'000, 'n');
    boost::system::error_code ec;
    {
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.set());
        ec = replaceFileDurably(target, bigger, 0600);
    }
    EXPECT_EQ(ec, boost::system::error_code(EFBIG, boost::system::system_category()));
    EXPECT_EQ(test::readFile(target), old);
    EXPECT_FALSE(fs::exists(dir.path() / "site.json.tmp"));

    // Once the system takes it, the same write replaces the file.
    EXPECT_FALSE(replaceFileDurably(target, bigger, 0600));
    EXPECT_EQ(test::readFile(target), bigger);
}

} // namespace
} // namespace qm
