#include "manuals/manuals.hpp"

#include "async/tasks.hpp"
#include "base/durable_file.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "platform/data_dir.hpp"
#include "platform/platform.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

namespace qm {

namespace fs = std::filesystem;
using boost::system::result;

namespace {

const RE2 keptExtension(R"(^\.[a-z0-9]{1,5}$)");
const RE2 storedName(R"([0-9a-f]{16}\.[a-z0-9]{1,5})");

// Uploads go to disk in pieces of this size, each written off the event loop
// while the next one fills: two of them are all an upload holds.
constexpr std::size_t uploadPieceBytes = 128 * 1024;

template <typename T>
result<T, std::string> failWith(std::string text) {
    return {boost::system::in_place_error, std::move(text)};
}

// The host with its letters in lower case; the hex digits of its escapes
// stay as written.
std::string lowerHost(std::string_view host) {
    std::string out(host);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '%') i += 2;
        else if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
}

} // namespace

// ---- the rules of Add ------------------------------------------------------

ErrorText checkAttachment(const Manual& m) {
    if (m.Scope != "model" && m.Scope != "device") return "choose whether this is for the model or this one device";
    if (m.Scope == "model" && trimSpace(m.Maker + m.Model).empty())
        return "this device has no maker or model to attach to; attach it to this device instead";
    if (m.Scope == "device" && m.Device.empty()) return "missing device";
    return std::nullopt;
}

std::string_view extensionOf(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos) return {};
    return name.substr(dot);
}

std::string storedFileName(std::string_view id, std::string_view uploadName) {
    const auto ext = asciiLower(extensionOf(uploadName));
    return std::string(id) + (RE2::FullMatch(ext, keptExtension) ? ext : ".bin");
}

bool hasStoredFileShape(std::string_view name) { return RE2::FullMatch(name, storedName); }

std::string_view lastElement(std::string_view name) {
    const auto slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string titleFromName(std::string_view orig) {
    return std::string(orig.substr(0, orig.size() - extensionOf(orig).size()));
}

// Only the scheme and the host are written in lower case. Full RFC 3986
// normalisation would also decode escapes and drop dot segments, and Boost's
// decodes reserved ones too (%26, %2B, %2F, %3D), which splits query
// parameters and breaks signed download links; a browser resolves dot
// segments itself when it follows the link.
std::optional<NormalLink> normaliseLink(std::string_view link) {
    const auto trimmed = trimSpace(link);
    const auto parsed = boost::urls::parse_uri_reference(trimmed);
    if (!parsed) return std::nullopt;
    boost::urls::url u(*parsed);
    // scheme_id ignores letter case, so HTTPS:// passes too.
    const auto scheme = u.scheme_id();
    if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) || u.encoded_host().empty())
        return std::nullopt;
    u.set_scheme_id(scheme);
    u.set_encoded_host(lowerHost(u.encoded_host()));
    return NormalLink{std::string(u.buffer()), std::string(u.encoded_host_and_port())};
}

std::string cutNote(std::string_view text) {
    auto note = trimSpace(text);
    if (note.size() > maxNoteBytes) note.resize(maxNoteBytes);
    return note;
}

std::string newManualID() {
    auto id = uuid4();
    std::erase(id, '-');
    return id.substr(0, 16);
}

std::string localDate(std::time_t t) {
    const auto lt = localTime(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday);
    return buf;
}

// ---- the live library ------------------------------------------------------

namespace {

// The record as start-up finds it: an empty one when there is none yet;
// nothing when something is there that cannot be read (a folder, a link to
// a drive that is not attached, no permission) or is not JSON.
std::optional<library> readRecord(const fs::path& file) {
    const auto text = readWholeFile(file);
    if (text) return decodeLibraryFile(*text);
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return library{};
    return std::nullopt;
}

// The files of the folder that have the shape of the library's own names,
// that no manual names and that were written after `saved`, the record's
// last save (when there is a record). Those names are in small letters; a
// record's names are lowered to meet them, as Windows opens a name in any
// case. A file older than the record is left alone: the record that named
// it may have been lost (one that could not be read is overwritten by the
// next change), and the file is then the user's only copy.
std::vector<fs::path> leftoverFiles(const fs::path& dir, const library& lib,
                                    std::optional<fs::file_time_type> saved) {
    std::set<std::string> named;
    if (lib.Manuals)
        for (const auto& m : *lib.Manuals) named.insert(asciiLower(m.File));
    std::vector<fs::path> leftovers;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = utf8Of(it->path().filename());
        std::error_code typeError;
        if (hasStoredFileShape(name) && !named.contains(name) &&
            it->symlink_status(typeError).type() == fs::file_type::regular &&
            (!saved || it->last_write_time(typeError) > *saved) && !typeError)
            leftovers.push_back(it->path());
    }
    return leftovers;
}

} // namespace

// A record that is there but cannot be read may name any file of the folder,
// so then nothing is removed.
Library::Library(const fs::path& dataFolder) : dir(dataFolder / "manuals") {
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto record = readRecord(index());
    if (!record) return;
    lib = std::move(*record);
    std::optional<fs::file_time_type> saved;
    if (const auto t = fs::last_write_time(index(), ec); !ec) saved = t;
    for (const auto& leftover : leftoverFiles(dir, lib, saved)) fs::remove(leftover, ec);
}

fs::path Library::index() const { return dir.parent_path() / "library.json"; }

library Library::Snapshot() const {
    std::lock_guard lk(mu);
    library copy;
    if (lib.Manuals && !lib.Manuals->empty()) copy.Manuals = lib.Manuals;
    copy.Notes = lib.Notes;
    return copy;
}

asio::awaitable<result<Manual, std::string>> Library::Add(Manual m, std::string fileName, ByteSource* upload) {
    m.Title = trimSpace(m.Title);
    if (auto bad = checkAttachment(m)) co_return failWith<Manual>(std::move(*bad));
    m.ID = newManualID();
    m.Added = localDate(std::time(nullptr));
    if (upload) {
        m.File = storedFileName(m.ID, fileName);
        m.Orig = lastElement(fileName);
        m.URL.clear();
        if (m.Title.empty()) m.Title = titleFromName(m.Orig);
        auto size = co_await storeUpload(dir / m.File, *upload);
        if (!size) co_return failWith<Manual>(size.error());
        m.Size = *size;
    } else {
        auto link = normaliseLink(m.URL);
        if (!link) co_return failWith<Manual>("the link must start with http:// or https://");
        m.URL = std::move(link->url);
        if (m.Title.empty()) m.Title = std::move(link->host);
    }
    co_return co_await offload([this, &m] { return append(std::move(m)); });
}

result<Manual, std::string> Library::append(Manual m) {
    std::lock_guard lk(mu);
    if (!lib.Manuals) lib.Manuals.emplace();
    lib.Manuals->push_back(m);
    if (auto failed = save()) return failWith<Manual>(std::move(*failed));
    return m;
}

namespace {

struct Filled {
    std::size_t bytes = 0;
    bool ended = false; // the upload is complete
    ErrorText failure;
};

// Fills `piece` from the upload, reading no further than one byte past the
// limit (which tells a file that is too large), `total` bytes having come
// before.
asio::awaitable<Filled> fillPiece(ByteSource& upload, std::vector<char>& piece, std::uint64_t total) {
    Filled f;
    while (f.bytes < piece.size() && total + f.bytes <= maxUploadBytes) {
        const auto want = std::min<std::uint64_t>(piece.size() - f.bytes, maxUploadBytes + 1 - total - f.bytes);
        auto got = co_await upload.readSome({piece.data() + f.bytes, static_cast<std::size_t>(want)});
        if (!got) {
            f.failure = got.error();
            break;
        }
        if (*got == 0) {
            f.ended = true;
            break;
        }
        f.bytes += *got;
    }
    co_return f;
}

asio::awaitable<ErrorText> writePiece(OutFile& file, std::string_view bytes) {
    const auto ec = co_await offload([&] { return file.write(bytes); });
    co_return ec ? ErrorText(ec.message()) : std::nullopt;
}

// The file's content and its entry in the folder on the disk, before a record
// names it: after a power cut, a manual is whole or not there at all.
asio::awaitable<ErrorText> makeDurable(OutFile& file, fs::path folder) {
    const auto ec = co_await offload([&] {
        const auto synced = file.sync();
        if (!synced) syncFolder(folder);
        return synced;
    });
    co_return ec ? ErrorText(ec.message()) : std::nullopt;
}

} // namespace

// Two pieces take turns: one is written off the event loop while the next
// one fills from the upload.
asio::awaitable<result<std::int64_t, std::string>> Library::storeUpload(fs::path path, ByteSource& upload) {
    using namespace asio::experimental::awaitable_operators;
    auto created = co_await offload([&] { return OutFile::create(path, 0666); });
    if (!created) co_return failWith<std::int64_t>(created.error().message());
    OutFile file = std::move(*created);
    std::vector<char> filling(uploadPieceBytes), writing(uploadPieceBytes);
    std::uint64_t total = 0;
    ErrorText failure;
    auto got = co_await fillPiece(upload, filling, total);
    for (;;) {
        if (got.failure) {
            failure = std::move(got.failure);
            break;
        }
        total += got.bytes;
        if (total > maxUploadBytes) break;
        std::swap(filling, writing);
        const std::string_view bytes(writing.data(), got.bytes);
        if (got.ended) {
            failure = co_await writePiece(file, bytes);
            break;
        }
        auto [wrote, next] = co_await (writePiece(file, bytes) && fillPiece(upload, filling, total));
        if (wrote) {
            failure = std::move(wrote);
            break;
        }
        got = std::move(next);
    }
    if (!failure && total <= maxUploadBytes) failure = co_await makeDurable(file, path.parent_path());
    const auto closed = co_await offload([&] { return file.close(); });
    if (!failure && closed) failure = closed.message();
    if (!failure && total > maxUploadBytes) failure = "that file is over 200 MB";
    if (failure) {
        co_await offload([&] {
            std::error_code ignored;
            return fs::remove(path, ignored);
        });
        co_return failWith<std::int64_t>(std::move(*failure));
    }
    co_return static_cast<std::int64_t>(total);
}

std::optional<FoundManual> Library::Get(std::string_view id) const {
    std::lock_guard lk(mu);
    if (!lib.Manuals) return std::nullopt;
    const auto it = std::find_if(lib.Manuals->begin(), lib.Manuals->end(), [&](const Manual& m) { return m.ID == id; });
    if (it == lib.Manuals->end()) return std::nullopt;
    return FoundManual{it->File.empty() ? fs::path() : dir / it->File, *it};
}

ErrorText Library::Delete(std::string_view id) {
    std::lock_guard lk(mu);
    if (!lib.Manuals) return "not found";
    auto& list = *lib.Manuals;
    const auto it = std::find_if(list.begin(), list.end(), [&](const Manual& m) { return m.ID == id; });
    if (it == list.end()) return "not found";
    if (!it->File.empty()) {
        std::error_code ignored; // a file that is already gone is fine
        fs::remove(dir / it->File, ignored);
    }
    list.erase(it);
    return save();
}

ErrorText Library::SetNote(std::string_view key, std::string_view text, std::string_view from) {
    if (key.empty()) return "missing device";
    std::lock_guard lk(mu);
    if (!from.empty() && from != key) lib.Notes.erase(std::string(from));
    auto note = cutNote(text);
    if (note.empty()) lib.Notes.erase(std::string(key));
    else lib.Notes[std::string(key)] = std::move(note);
    return save();
}

// Replaced durably (see replaceFileDurably): a crash or a power cut leaves
// the old record or the new one; a failed write leaves "library.json" as it was.
ErrorText Library::save() {
    if (const auto ec = replaceFileDurably(index(), encodeLibraryFile(lib), 0644)) return ec.message();
    return std::nullopt;
}

std::unique_ptr<Library> OpenLibrary() { return OpenLibrary(dataDir()); }

std::unique_ptr<Library> OpenLibrary(const fs::path& dataFolder) { return std::make_unique<Library>(dataFolder); }

} // namespace qm
