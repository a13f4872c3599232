#include "discovery/heard.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace ip = boost::asio::ip;
using Clock = HeardBook::Clock;
using std::chrono::seconds;

const auto camera = ip::make_address_v4("10.0.0.20");
const auto mixer = ip::make_address_v4("10.0.0.21");

TEST(HeardBook, NotesOnlyWhileListeningAndForgetsWhenItStops) {
    asio::io_context io;
    auto& book = HeardBook::of(io);
    const auto t = Clock::now();
    book.note(camera, t);
    EXPECT_FALSE(book.lastHeard(camera)) << "nothing counts before the watch listens";

    book.listen(true);
    book.note(camera, t);
    book.note(camera, t + seconds(2));
    book.note(mixer, t + seconds(1));
    book.note(camera, t + seconds(1)); // a reader that lags keeps the latest
    EXPECT_EQ(book.lastHeard(camera), t + seconds(2));
    EXPECT_EQ(book.takeFresh(), (std::vector{camera, mixer})) << "each address once, in the order first heard";
    EXPECT_TRUE(book.takeFresh().empty());
    book.note(mixer, t + seconds(3));
    EXPECT_EQ(book.takeFresh(), std::vector{mixer});

    book.listen(false);
    EXPECT_FALSE(book.lastHeard(camera));
    EXPECT_TRUE(book.takeFresh().empty());
}

TEST(HeardBook, AFloodOfSourcesCannotGrowItWithoutEnd) {
    asio::io_context io;
    auto& book = HeardBook::of(io);
    book.listen(true);
    const auto t = Clock::now();
    for (std::uint32_t i = 0; i < heardBookLimit + 10; ++i) book.note(ip::address_v4(0x0A000000 + i), t);
    EXPECT_LT(book.takeFresh().size(), heardBookLimit);
    book.note(camera, t);
    EXPECT_EQ(book.lastHeard(camera), t);
}

// A reader's tally goes to the book once per address in each resolution;
// without a book (a test's, or a program not watching) it notes nothing.
TEST(HeardTally, AsksTheBookOncePerAddressAndResolution) {
    asio::io_context io;
    HeardTally before(io.get_executor()); // no book yet: notes nothing, ever
    auto& book = HeardBook::of(io);
    book.listen(true);
    before.note({camera, 5353});
    EXPECT_TRUE(book.takeFresh().empty());

    HeardTally tally(io.get_executor());
    tally.note({camera, 5353});
    EXPECT_EQ(book.takeFresh(), std::vector{camera});
    tally.note({camera, 5353}); // within the resolution: the book is not asked
    tally.note({mixer, 1900});
    EXPECT_EQ(book.takeFresh(), std::vector{mixer});
    tally.note({ip::make_address("fe80::1"), 5353});
    EXPECT_TRUE(book.takeFresh().empty());
}

} // namespace
} // namespace qm
