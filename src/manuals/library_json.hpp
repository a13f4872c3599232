// The manuals library's records and their JSON.
//
// Answers carry them compact, written with JsonOut. "library.json" holds the
// same text indented by two spaces per level, with no line feed at the end;
// it is read leniently: text that is not JSON gives an empty library, and a
// value of the wrong type is skipped while the rest loads.
#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One attached manual: an uploaded file (File, Orig, Size) or a web link (URL).
struct Manual {
    std::string ID;     // 16 lower-case hexadecimal digits
    std::string Title;
    std::string Scope;  // "model" or "device"
    std::string Maker;
    std::string Model;
    std::string Device; // the device's key: its MAC address, else its IP address
    std::string Label;  // how the page names the device
    std::string File;   // the stored file's name inside the manuals folder
    std::string Orig;   // the uploaded file's own name, without a folder part
    std::int64_t Size = 0;
    std::string URL;
    std::string Added;  // the local date it was added, YYYY-MM-DD
};

// The saved record.
struct library {
    // In the order added. Nothing (JSON null) while the library never had a
    // manual; once it had one, an empty list stays a list.
    std::optional<std::vector<Manual>> Manuals;
    std::map<std::string, std::string> Notes; // note text per device key
};

// Members in field order; empty texts and a zero size are left out, except
// "id", "title", "scope" and "added".
void writeJson(JsonOut& out, const Manual& m);
void writeJson(JsonOut& out, const library& lib);

// The file form: the JSON of `lib`, indented.
std::string encodeLibraryFile(const library& lib);
// What can be read of a file's text; nothing when it is not a JSON object.
// A manual whose stored file name is not a plain name inside the manuals
// folder is left out.
std::optional<library> decodeLibraryFile(std::string_view text);

// Compact JSON (as JsonOut writes it) laid out with two spaces per level, a
// blank after each colon, and empty objects and arrays kept as {} and [].
std::string indentJson(std::string_view compact);

// A name without folder parts: no slash, backslash or colon, not "." or "..".
bool isPlainFileName(std::string_view name);

} // namespace qm
