// The data folder and the manuals library: manuals (uploaded files or web
// links, attached to a maker's model or to one device) and notes per device,
// kept in "library.json" and the "manuals" folder beside it.
//
// The library knows nothing of HTTP: an upload reaches it as a ByteSource.
// Errors are the texts the user sees.
#pragma once

#include "manuals/library_json.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// An operation's failure as the user reads it; nothing on success.
using ErrorText = std::optional<std::string>;

// The bytes of one upload as they arrive.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies the next bytes into `into` (not empty): at least one, or none
    // at the end of the upload; or the text of what went wrong.
    virtual boost::asio::awaitable<boost::system::result<std::size_t, std::string>> readSome(std::span<char> into) = 0;
};

// The largest upload kept: 200 MiB.
inline constexpr std::uint64_t maxUploadBytes = 200ull * 1024 * 1024;
inline constexpr std::size_t maxNoteBytes = 20000;

// ---- the rules of Add, pure ------------------------------------------------

// The checks on scope, maker and model, and device.
ErrorText checkAttachment(const Manual& m);
// A name's extension: from its last "." on, when no slash or backslash
// follows that dot; empty when there is none. In the name's letter case.
std::string_view extensionOf(std::string_view name);
// The stored file's name: the id and the lower-cased extension when that is
// a dot and one to five of a-z and 0-9, else the id and ".bin".
std::string storedFileName(std::string_view id, std::string_view uploadName);
// Whether a name has the shape that storedFileName gives: 16 lower-case
// hexadecimal digits, a dot and one to five of a-z and 0-9.
bool hasStoredFileShape(std::string_view name);
// What follows a name's last slash or backslash.
std::string_view lastElement(std::string_view name);
// An uploaded file's title when none is given: its name without its extension.
std::string titleFromName(std::string_view orig);

struct NormalLink {
    std::string url;  // the link with its scheme and host in lower case
    std::string host; // with the port when the link has one
};
// A trimmed http or https link with a host, its scheme and host written in
// lower case and every other byte as given (a link in normal form comes back
// unchanged); else nothing.
std::optional<NormalLink> normaliseLink(std::string_view link);

// A note as it is kept: trimmed, then cut to its first 20,000 bytes (which
// may cut a character in two).
std::string cutNote(std::string_view text);

// 16 lower-case hexadecimal digits from a fresh uuid4; the 13th is always 4.
std::string newManualID();
// YYYY-MM-DD in local time.
std::string localDate(std::time_t t);

// ---- the live library ------------------------------------------------------

// A manual found by Get: the stored file's full path (empty for a link) and
// a copy of the record.
struct FoundManual {
    std::filesystem::path path;
    Manual manual;
};

// One per process. `mu` guards the record; `dir` never changes. Every
// operation but Add blocks on the disk (they save while holding the lock, so
// saves never interleave): call them off the event loop. Add streams an
// upload without the lock and runs its disk work off the event loop itself.
class Library {
public:
    // The library whose "manuals" folder and "library.json" lie in
    // `dataFolder`. Creates the folder and reads the record; a record that
    // is there but cannot be read or is not JSON gives an empty library.
    // Once the record is read (or found missing), removes the files an
    // upload left behind when the program ended before its record was
    // saved: those of the folder with the shape of a stored file's name that
    // no manual names and that were written after the record's last save;
    // nothing else. Never fails; blocks on the disk, so it
    // runs before serving.
    explicit Library(const std::filesystem::path& dataFolder);

    const std::filesystem::path dir; // the manuals folder

    // The full path of "library.json".
    std::filesystem::path index() const;

    // Copies: the manuals (nothing when there are none) and the notes.
    library Snapshot() const;

    // Stores a manual from the client's fields: the upload's bytes when
    // `upload` is set (the file's name is `fileName`), else the link in
    // m.URL. The stored record, or the reason nothing was stored; when only
    // the save failed, the record stays in memory and the error comes back.
    boost::asio::awaitable<boost::system::result<Manual, std::string>> Add(Manual m, std::string fileName,
                                                                          ByteSource* upload);

    std::optional<FoundManual> Get(std::string_view id) const;
    ErrorText Delete(std::string_view id);
    // Files `text` under `key` (an empty text removes the note) and, in the
    // same save, drops the note under `from`, an older key of the same device
    // whose note this one takes over. An empty or equal `from` drops nothing.
    ErrorText SetNote(std::string_view key, std::string_view text, std::string_view from = {});

private:
    ErrorText save(); // mu held
    // Writes the upload into `path`; its size, or the error (the file is then gone).
    boost::asio::awaitable<boost::system::result<std::int64_t, std::string>> storeUpload(std::filesystem::path path,
                                                                                         ByteSource& upload);
    boost::system::result<Manual, std::string> append(Manual m);

    mutable std::mutex mu;
    library lib;
};

// The library in the data folder (dataDir()).
std::unique_ptr<Library> OpenLibrary();
std::unique_ptr<Library> OpenLibrary(const std::filesystem::path& dataFolder);

} // namespace qm
