#include "manuals/manuals.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace qm {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::result;

// An upload of `size` bytes ("0123456789" over and over) in pieces of at
// most `piece` bytes, failing with `failure` after `failAfter` bytes when set.
class PatternSource : public ByteSource {
public:
    explicit PatternSource(std::uint64_t size, std::size_t piece = 100000) : size_(size), piece_(piece) {}
    std::uint64_t handedOut = 0;
    std::optional<std::uint64_t> failAfter;
    std::string failure = "connection reset";

    asio::awaitable<result<std::size_t, std::string>> readSome(std::span<char> into) override {
        if (failAfter && handedOut >= *failAfter)
            co_return result<std::size_t, std::string>(boost::system::in_place_error, failure);
        const auto end = std::min(size_, failAfter.value_or(size_));
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({into.size(), piece_, end - handedOut}));
        for (std::size_t i = 0; i < n; ++i) into[i] = static_cast<char>('0' + (handedOut + i) % 10);
        handedOut += n;
        co_return n;
    }

private:
    std::uint64_t size_;
    std::size_t piece_;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
    return s;
}

void writeFile(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

Manual fields(std::string scope, std::string maker = "Acme", std::string model = "X1", std::string device = "") {
    Manual m;
    m.Scope = std::move(scope);
    m.Maker = std::move(maker);
    m.Model = std::move(model);
    m.Device = std::move(device);
    return m;
}

class LibraryTest : public ::testing::Test {
protected:
    LibraryTest() : lib(folder.path()) {}

    result<Manual, std::string> add(Manual m, std::string fileName = "", ByteSource* upload = nullptr) {
        result<Manual, std::string> out{boost::system::in_place_error, "never ran"};
        asio::co_spawn(io, lib.Add(std::move(m), std::move(fileName), upload), [&](std::exception_ptr e, auto r) {
            if (e) std::rethrow_exception(e);
            out = std::move(r);
        });
        io.run();
        io.restart();
        return out;
    }
    result<Manual, std::string> upload(std::string fileName, std::uint64_t size, std::string title = "") {
        PatternSource src(size);
        auto m = fields("model");
        m.Title = std::move(title);
        m.URL = "https://example.com/dropped.pdf";
        return add(m, std::move(fileName), &src);
    }
    std::vector<fs::path> storedFiles() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(lib.dir)) out.push_back(e.path().filename());
        return out;
    }
    std::string onDisk() const { return test::readFile(lib.index()); }

    test::TempDir folder;
    Library lib;
    asio::io_context io;
};

TEST_F(LibraryTest, UploadNamesAndTitles) {
    const struct {
        const char* fileName;
        const char* title;
        const char* stored; // the stored name's ending
        const char* orig;
        const char* wantTitle;
    } cases[] = {
        {"Manual.PDF", "", ".pdf", "Manual.PDF", "Manual"},
        {"archive.tar.gz", "", ".gz", "archive.tar.gz", "archive.tar"},
        {"README", "", ".bin", "README", "README"},
        {"notes.abcdef", "", ".bin", "notes.abcdef", "notes"},
        {"notes.t_t", "", ".bin", "notes.t_t", "notes"},
        {"setup.12345", "", ".12345", "setup.12345", "setup"},
        {R"(C:\Users\me\Guide.pdf)", "", ".pdf", "Guide.pdf", "Guide"},
        {"docs/v1.2/README", "", ".bin", "README", "README"},
        {".pdf", "", ".pdf", ".pdf", ""},
        {"Manual.pdf", "   ", ".pdf", "Manual.pdf", "Manual"},
        {"Manual.pdf", "  Wiring guide \t", ".pdf", "Manual.pdf", "Wiring guide"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        const auto r = upload(c.fileName, 1234, c.title);
        ASSERT_TRUE(r) << r.error();
        const auto& m = *r;
        ASSERT_EQ(m.ID.size(), 16u);
        EXPECT_EQ(m.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(m.ID[12], '4');
        EXPECT_EQ(m.File, m.ID + c.stored);
        EXPECT_EQ(m.Orig, c.orig);
        EXPECT_EQ(m.Title, c.wantTitle);
        EXPECT_EQ(m.Size, 1234);
        EXPECT_EQ(m.URL, "");
        EXPECT_EQ(m.Added, localDate(std::time(nullptr)));
        EXPECT_EQ(test::readFile(lib.dir / m.File), pattern(1234));
    }
}

TEST_F(LibraryTest, AttachmentChecksAndLinks) {
    const auto scopeMsg = "choose whether this is for the model or this one device";
    const auto makerMsg = "this device has no maker or model to attach to; attach it to this device instead";
    const auto linkMsg = "the link must start with http:// or https://";
    const struct {
        const char* why;
        Manual m;
        std::string url;
        std::string title;
        std::string wantURL;   // or the error
        std::string wantTitle; // empty on error
    } cases[] = {
        {"capital scope", fields("Model"), "https://a.example/m.pdf", "", scopeMsg, ""},
        {"no scope", fields(""), "https://a.example/m.pdf", "", scopeMsg, ""},
        {"no maker or model", fields("model", "", ""), "https://a.example/m.pdf", "", makerMsg, ""},
        {"blank maker and model", fields("model", " ", "\t"), "https://a.example/m.pdf", "", makerMsg, ""},
        {"maker only", fields("model", "Acme", ""), "https://a.example/m.pdf", "", "https://a.example/m.pdf", "a.example"},
        {"device without a key", fields("device", "", ""), "https://a.example/m.pdf", "", "missing device", ""},
        {"device", fields("device", "", "", "aa:bb:cc:dd:ee:ff"), "http://a.example/m.pdf", "Mine",
         "http://a.example/m.pdf", "Mine"},
        {"no scheme", fields("model"), "a.example/m.pdf", "", linkMsg, ""},
        {"ftp", fields("model"), "ftp://a.example/m.pdf", "", linkMsg, ""},
        {"empty host", fields("model"), "http:///m.pdf", "", linkMsg, ""},
        {"mail", fields("model"), "mailto:a@a.example", "", linkMsg, ""},
        {"a blank inside", fields("model"), "http://a.example/my manual.pdf", "", linkMsg, ""},
        {"spaces around", fields("model"), "  https://a.example/m.pdf \n", "", "https://a.example/m.pdf", "a.example"},
        {"capital scheme and host, a port; the path as written", fields("model"),
         "HTTPS://Docs.Example:8443/a/../M.pdf?x=1#page=3", "", "https://docs.example:8443/a/../M.pdf?x=1#page=3",
         "docs.example:8443"},
        {"normal form kept", fields("model"), "https://cdn.example.com/files/Manual%20v2.pdf?lang=en", "",
         "https://cdn.example.com/files/Manual%20v2.pdf?lang=en", "cdn.example.com"},
        {"a signed link", fields("model"), "https://dl.example.com/get?file=a%26b.pdf&sig=x%2By%3D&exp=1700000000",
         "", "https://dl.example.com/get?file=a%26b.pdf&sig=x%2By%3D&exp=1700000000", "dl.example.com"},
        {"plus signs", fields("model"), "https://a.example/Manual+v2.pdf?q=amp+rack", "",
         "https://a.example/Manual+v2.pdf?q=amp+rack", "a.example"},
        {"an escaped slash", fields("model"), "https://a.example/files/a%2Fb.pdf?path=%2Fdocs%2F", "",
         "https://a.example/files/a%2Fb.pdf?path=%2Fdocs%2F", "a.example"},
        {"an escaped percent sign", fields("model"), "https://a.example/100%25.pdf?off=5%25", "",
         "https://a.example/100%25.pdf?off=5%25", "a.example"},
        {"escapes of any case and of plain letters", fields("model"), "https://a.example/%7euser/%c3%a9t%C3%A9.pdf",
         "", "https://a.example/%7euser/%c3%a9t%C3%A9.pdf", "a.example"},
        {"a fragment", fields("model"), "https://a.example/m.pdf#page=3&zoom=50%2C0", "",
         "https://a.example/m.pdf#page=3&zoom=50%2C0", "a.example"},
        {"a punycode host", fields("model"), "https://XN--Bcher-KVA.Example/Handbuch.pdf", "",
         "https://xn--bcher-kva.example/Handbuch.pdf", "xn--bcher-kva.example"},
        {"an escaped UTF-8 host", fields("model"), "https://B%C3%BCcher.example/", "", "https://b%C3%BCcher.example/",
         "b%C3%BCcher.example"},
        {"a raw UTF-8 host", fields("model"), "https://b\xc3\xbc" "cher.example/Handbuch.pdf", "", linkMsg, ""},
        {"a port and no path", fields("model"), "http://Cam.Local:8080", "", "http://cam.local:8080",
         "cam.local:8080"},
        {"an IPv6 address", fields("model"), "http://[FE80::1]:8080/m.pdf", "", "http://[fe80::1]:8080/m.pdf",
         "[fe80::1]:8080"},
        {"a user name kept as written", fields("model"), "https://Guest:P%40ss@Files.Example/m.pdf", "",
         "https://Guest:P%40ss@files.example/m.pdf", "files.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto m = c.m;
        m.URL = c.url;
        m.Title = c.title;
        const auto r = add(m);
        if (c.wantTitle.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.wantURL);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->URL, c.wantURL);
        EXPECT_EQ(r->Title, c.wantTitle);
        EXPECT_EQ(r->File, "");
        EXPECT_EQ(r->Size, 0);
    }
    // Only the accepted ones were stored.
    const auto accepted = std::count_if(std::begin(cases), std::end(cases), [](const auto& c) {
        return !c.wantTitle.empty();
    });
    EXPECT_EQ(lib.Snapshot().Manuals->size(), static_cast<std::size_t>(accepted));
}

TEST_F(LibraryTest, SizeLimitAndBrokenStreams) {
    const struct {
        const char* why;
        std::uint64_t size;
        std::optional<std::uint64_t> failAfter;
        std::string error; // empty: stored
        std::uint64_t read;
    } cases[] = {
        {"empty file", 0, std::nullopt, "", 0},
        {"exactly 200 MiB", maxUploadBytes, std::nullopt, "", maxUploadBytes},
        {"one byte more", maxUploadBytes + 1, std::nullopt, "that file is over 200 MB", maxUploadBytes + 1},
        {"far more: reading stops after one byte more", 3 * maxUploadBytes, std::nullopt, "that file is over 200 MB",
         maxUploadBytes + 1},
        {"the stream breaks", 5'000'000, 3'000'000, "connection reset", 3'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PatternSource src(c.size);
        src.failAfter = c.failAfter;
        const auto r = add(fields("model"), "big.pdf", &src);
        EXPECT_EQ(src.handedOut, c.read);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(storedFiles(), std::vector<fs::path>{}) << "the partial file is removed";
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(static_cast<std::uint64_t>(r->Size), c.size);
        EXPECT_EQ(fs::file_size(lib.dir / r->File), c.size);
        EXPECT_TRUE(lib.Delete(r->ID) == std::nullopt);
    }
    EXPECT_EQ(lib.Snapshot().Manuals, std::nullopt) << "failed uploads store no record";
}

TEST_F(LibraryTest, ReadsWhatItCanOfABadFile) {
    const struct {
        const char* why;
        std::string text;
        std::optional<std::size_t> manuals;
        std::map<std::string, std::string> notes;
    } cases[] = {
        {"garbage", "not json at all {", std::nullopt, {}},
        {"null", "null", std::nullopt, {}},
        {"an array", "[1,2]", std::nullopt, {}},
        {"members of the wrong type", R"({"manuals": 5, "notes": ["a"]})", std::nullopt, {}},
        {"null notes", R"({"manuals": [], "notes": null})", 0, {}},
        {"bad values skipped", R"({"manuals": [{"id": "a", "title": 5, "size": "9"}, 7, null, {"id": "b", "size": 12}],
                                  "notes": {"k": "v", "n": 3}})",
         2, {{"k", "v"}}},
        {"cut short", R"({"manuals": [{"id": "a"}], "no)", std::nullopt, {}},
        {"stored names that would leave the manuals folder", R"({"manuals": [{"id": "a", "file": "../../etc/passwd"},
            {"id": "b", "file": "b.pdf"}, {"id": "c", "file": "C:evil", "url": "https://a.example/"},
            {"id": "d", "file": "sub/d.pdf"}, {"id": "e", "file": ".."}, {"id": "f", "url": "https://a.example/"}]})",
         2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        writeFile(lib.index(), c.text);
        const auto snap = Library(folder.path()).Snapshot(); // read as at start-up
        const auto read = decodeLibraryFile(c.text).value_or(library{});
        EXPECT_EQ(read.Manuals ? std::optional(read.Manuals->size()) : std::nullopt, c.manuals);
        EXPECT_EQ(read.Notes, c.notes);
        EXPECT_EQ(snap.Notes, c.notes);
    }
    const auto values = *decodeLibraryFile(R"({"manuals": [{"id": "a", "title": 5, "size": "9", "scope": "model"},
                                                           {"id": "b", "size": 12, "file": "b.pdf"},
                                                           {"id": "c", "file": "../../etc/passwd"},
                                                           {"id": "d", "file": "C:evil"}]})");
    ASSERT_EQ(values.Manuals->size(), 2u) << "a stored name never leaves the manuals folder";
    EXPECT_EQ((*values.Manuals)[0].Title, "");
    EXPECT_EQ((*values.Manuals)[0].Scope, "model");
    EXPECT_EQ((*values.Manuals)[0].Size, 0);
    EXPECT_EQ((*values.Manuals)[1].Size, 12);
    EXPECT_EQ((*values.Manuals)[1].File, "b.pdf");
}

TEST_F(LibraryTest, ARecordThatCannotBeReadGivesAnEmptyLibraryAndRemovesNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need a privilege there";
#endif
    const auto leftover = lib.dir / "0123456789abcdef.pdf";
    writeFile(leftover, "x");
    const struct {
        const char* why;
        std::function<void(const fs::path&)> make;
        ErrorText saved; // what a later save answers
    } cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directory(p); },
         std::error_code(EISDIR, std::generic_category()).message()},
        {"a link that loops", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, std::nullopt},
        {"a link to a drive that is not attached", [](const fs::path& p) { fs::create_symlink("/nonexistent/x", p); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(lib.index());
        c.make(lib.index());
        Library opened(folder.path());
        EXPECT_EQ(opened.Snapshot().Manuals, std::nullopt);
        EXPECT_TRUE(fs::exists(leftover)) << "the record may name it";
        EXPECT_EQ(opened.SetNote("k", "v"), c.saved);
    }
}

TEST_F(LibraryTest, StartUpRemovesOnlyWhatUploadsLeftBehind) {
    using namespace std::chrono_literals;
    const auto named = upload("Manual.pdf", 10);
    ASSERT_TRUE(named);
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"0123456789abcdef.pdf", true},
        {"1123456789abcdef.bin", true},
        {"2123456789abcdef.12345", true},
        {"Manual.pdf", false},
        {"3123456789ABCDEF.pdf", false},
        {"4123456789abcdef.PDF", false},
        {"5123456789abcde.pdf", false},
        {"6123456789abcdef0.pdf", false},
        {"7123456789abcdef.pdfxyz", false},
        {"8123456789abcdef", false},
        {"9123456789abcdef.", false},
        {"a123456789abcdef.t_t", false},
        {"b123456789abcdef.pdf.tmp", false},
        {"xc123456789abcdef.pdf", false},
        {"library.json.tmp", false},
    };
    const auto saved = fs::last_write_time(lib.index());
    for (const auto& c : cases) {
        writeFile(lib.dir / c.name, "x");
        fs::last_write_time(lib.dir / c.name, saved + 1s);
    }
    fs::create_directory(lib.dir / "d123456789abcdef.pdf");
    const auto older = lib.dir / "e123456789abcdef.pdf"; // a lost record's manual
    writeFile(older, "x");
    fs::last_write_time(older, saved - 1s);

    Library opened(folder.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(lib.dir / c.name), !c.removed);
    }
    EXPECT_TRUE(fs::exists(lib.dir / named->File)) << "its record names it";
    EXPECT_TRUE(fs::is_directory(lib.dir / "d123456789abcdef.pdf"));
    EXPECT_TRUE(fs::exists(older)) << "older than the record: the record that named it may be lost";
    ASSERT_TRUE(opened.Get(named->ID));

    fs::remove(lib.index());
    const Library withoutRecord(folder.path());
    EXPECT_FALSE(fs::exists(lib.dir / named->File)) << "without a record, nothing names it";
    EXPECT_FALSE(fs::exists(older));
}

TEST_F(LibraryTest, Delete) {
    const auto file = upload("a.pdf", 10);
    auto linkFields = fields("model");
    linkFields.URL = "https://a.example/";
    const auto link = add(linkFields);
    ASSERT_TRUE(file && link);
    const auto before = onDisk();

    EXPECT_EQ(lib.Delete("0000000000000000"), "not found");
    EXPECT_EQ(lib.Delete(""), "not found");
    EXPECT_EQ(onDisk(), before) << "a failed delete saves nothing";

    writeFile(lib.dir / "unrelated.txt", "x");
    EXPECT_EQ(lib.Delete(link->ID), std::nullopt);
    EXPECT_EQ(storedFiles().size(), 2u) << "a link touches no file";
    EXPECT_EQ(lib.Delete(file->ID), std::nullopt);
    EXPECT_EQ(storedFiles(), std::vector<fs::path>{"unrelated.txt"});
    EXPECT_EQ(lib.Get(file->ID), std::nullopt);
    EXPECT_NE(onDisk().find("\"manuals\": [],"), std::string::npos) << "emptied, the list stays a list";
    EXPECT_EQ(lib.Snapshot().Manuals, std::nullopt) << "and reads as no list";
}

TEST_F(LibraryTest, Notes) {
    const std::string cutE = "a" + [] {
        std::string s;
        for (int i = 0; i < 10000; ++i) s += "\xc3\xa9"; // é
        return s;
    }();
    const struct {
        const char* why;
        std::string key, text;
        ErrorText error;
        std::optional<std::string> kept; // nothing: the key is gone
    } cases[] = {
        {"no key", "", "text", "missing device", std::nullopt},
        {"trimmed", "k", "  hello\n", std::nullopt, "hello"},
        {"white space only removes it", "k", " \t\n", std::nullopt, std::nullopt},
        {"long ASCII is cut", "k", std::string(20001, 'x'), std::nullopt, std::string(20000, 'x')},
        {"a cut inside a character keeps the broken byte", "k", cutE, std::nullopt, cutE.substr(0, 20000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(lib.SetNote(c.key, c.text), c.error);
        const auto notes = lib.Snapshot().Notes;
        const auto it = notes.find(c.key);
        EXPECT_EQ(it == notes.end() ? std::nullopt : std::optional(it->second), c.kept);
    }
    EXPECT_TRUE(onDisk().ends_with("\xc3\xa9\\ufffd\"\n  }\n}")) << onDisk().substr(onDisk().size() - 40);
}

// A device's note filed under its address, before its MAC was known, goes
// with the first save under the MAC: what the library keeps is what was typed.
TEST(LibraryNotes, ASaveTakesOverTheNoteOfAnOlderKey) {
    using Notes = std::map<std::string, std::string>;
    const std::string ip = "10.0.0.5", mac = "aa:bb:cc:dd:ee:ff";
    const struct {
        const char* why;
        Notes before;
        std::string key, text, from;
        ErrorText error;
        Notes after;
    } cases[] = {
        {"an edit moves the note", {{ip, "rack 2"}}, mac, "rack 3", ip, std::nullopt, {{mac, "rack 3"}}},
        {"clearing removes both", {{ip, "rack 2"}}, mac, " \n", ip, std::nullopt, {}},
        {"a note left under the address goes too", {{ip, "old"}, {mac, "new"}}, mac, "newer", ip, std::nullopt,
         {{mac, "newer"}}},
        {"nothing under the older key", {{"other", "x"}}, mac, "rack 3", ip, std::nullopt, {{mac, "rack 3"}, {"other", "x"}}},
        {"the same key", {{ip, "rack 2"}}, ip, "rack 3", ip, std::nullopt, {{ip, "rack 3"}}},
        {"no older key", {{ip, "rack 2"}}, mac, "rack 3", "", std::nullopt, {{ip, "rack 2"}, {mac, "rack 3"}}},
        {"no key changes nothing", {{ip, "rack 2"}}, "", "rack 3", ip, "missing device", {{ip, "rack 2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::TempDir folder;
        Library lib(folder.path());
        for (const auto& [key, text] : c.before) ASSERT_EQ(lib.SetNote(key, text), std::nullopt);
        EXPECT_EQ(lib.SetNote(c.key, c.text, c.from), c.error);
        EXPECT_EQ(lib.Snapshot().Notes, c.after);
        EXPECT_EQ(Library(folder.path()).Snapshot().Notes, c.after) << "as saved";
    }
}

TEST_F(LibraryTest, AFullDiskLeavesTheRecordIntact) {
#ifdef _WIN32
    GTEST_SKIP() << "needs /dev/full";
#endif
    ASSERT_EQ(lib.SetNote("k", "first"), std::nullopt);
    const auto before = onDisk();
    auto tmp = lib.index();
    tmp += ".tmp";
    fs::create_symlink("/dev/full", tmp); // every write to it fails with "no space"
    const auto failed = lib.SetNote("k", "second");
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, std::error_code(ENOSPC, std::generic_category()).message());
    EXPECT_EQ(onDisk(), before);
    EXPECT_EQ(lib.Snapshot().Notes.at("k"), "second") << "the change stays in memory";
    ASSERT_EQ(lib.SetNote("other", "x"), std::nullopt) << "and the next save writes it";
    EXPECT_EQ(Library(folder.path()).Snapshot().Notes,
              (std::map<std::string, std::string>{{"k", "second"}, {"other", "x"}}));
}

TEST_F(LibraryTest, ARestartFindsEverything) {
    const auto file = upload("Manual.pdf", 5000);
    auto linkFields = fields("device", "", "", "aa:bb:cc:dd:ee:ff");
    linkFields.URL = "https://a.example/m.pdf";
    linkFields.Label = "Cam";
    const auto link = add(linkFields);
    ASSERT_EQ(lib.SetNote("aa:bb:cc:dd:ee:ff", "rack 3"), std::nullopt);
    ASSERT_TRUE(file && link);

    const auto again = OpenLibrary(folder.path());
    const auto snap = again->Snapshot();
    ASSERT_TRUE(snap.Manuals);
    JsonOut a, b;
    writeJson(a, snap);
    writeJson(b, lib.Snapshot());
    EXPECT_EQ(a.text(), b.text());
    const auto found = again->Get(file->ID);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, lib.dir / file->File);
    EXPECT_EQ(again->Get(link->ID)->path, fs::path());
    EXPECT_EQ(again->index(), folder.path() / "library.json");
}

} // namespace
} // namespace qm
