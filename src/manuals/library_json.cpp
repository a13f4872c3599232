#include "manuals/library_json.hpp"

#include "base/json_read.hpp"

#include <limits>

namespace qm {

namespace json = boost::json;

namespace {

void readSize(const json::object& o, std::int64_t& into) {
    const auto* v = o.if_contains("size");
    if (!v) return;
    if (v->is_int64()) into = v->get_int64();
    else if (v->is_uint64() && v->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        into = static_cast<std::int64_t>(v->get_uint64());
}

// Nothing for a record whose stored file name is not a plain name inside
// the manuals folder: the name is joined to the folder to serve and delete
// the file, so one from an edited record must not reach outside it, and
// without it the record could be neither opened nor told from a link.
std::optional<Manual> readManual(const json::object& o) {
    Manual m;
    readText(o, "id", m.ID);
    readText(o, "title", m.Title);
    readText(o, "scope", m.Scope);
    readText(o, "maker", m.Maker);
    readText(o, "model", m.Model);
    readText(o, "device", m.Device);
    readText(o, "label", m.Label);
    readText(o, "file", m.File);
    readText(o, "orig", m.Orig);
    readSize(o, m.Size);
    readText(o, "url", m.URL);
    readText(o, "added", m.Added);
    if (!m.File.empty() && !isPlainFileName(m.File)) return std::nullopt;
    return m;
}

void newLine(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

} // namespace

void writeJson(JsonOut& out, const Manual& m) {
    out.beginObject();
    out.member("id", m.ID).member("title", m.Title).member("scope", m.Scope);
    optionalMember(out, "maker", m.Maker);
    optionalMember(out, "model", m.Model);
    optionalMember(out, "device", m.Device);
    optionalMember(out, "label", m.Label);
    optionalMember(out, "file", m.File);
    optionalMember(out, "orig", m.Orig);
    if (m.Size != 0) out.member("size", m.Size);
    optionalMember(out, "url", m.URL);
    out.member("added", m.Added);
    out.endObject();
}

void writeJson(JsonOut& out, const library& lib) {
    out.beginObject();
    out.key("manuals");
    if (lib.Manuals) {
        out.beginArray();
        for (const auto& m : *lib.Manuals) writeJson(out, m);
        out.endArray();
    } else {
        out.null();
    }
    out.key("notes").beginObject();
    for (const auto& [key, text] : lib.Notes) out.member(key, text);
    out.endObject();
    out.endObject();
}

std::string encodeLibraryFile(const library& lib) {
    JsonOut out;
    writeJson(out, lib);
    return indentJson(out.text());
}

std::optional<library> decodeLibraryFile(std::string_view text) {
    const auto v = readJsonLeniently(text);
    if (!v || !v->is_object()) return std::nullopt;
    library lib;
    const auto& o = v->get_object();
    if (const auto* manuals = o.if_contains("manuals"); manuals && manuals->is_array()) {
        lib.Manuals.emplace();
        for (const auto& m : manuals->get_array())
            if (m.is_object())
                if (auto manual = readManual(m.get_object())) lib.Manuals->push_back(std::move(*manual));
    }
    if (const auto* notes = o.if_contains("notes"); notes && notes->is_object())
        for (const auto& [key, text] : notes->get_object())
            if (text.is_string()) lib.Notes[std::string(key)] = std::string(text.get_string());
    return lib;
}

std::string indentJson(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() + compact.size() / 2);
    int depth = 0;
    bool inString = false, escaped = false, opened = false;
    for (const char c : compact) {
        if (inString) {
            out += c;
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (opened) { // the first thing inside a bracket: a member, or the closing bracket
            opened = false;
            if (c == '}' || c == ']') {
                --depth;
                out += c;
                continue;
            }
            newLine(out, depth);
        }
        switch (c) {
        case '"': inString = true; out += c; break;
        case '{':
        case '[': out += c; ++depth; opened = true; break;
        case '}':
        case ']': --depth; newLine(out, depth); out += c; break;
        case ',': out += c; newLine(out, depth); break;
        case ':': out += ": "; break;
        default: out += c;
        }
    }
    return out;
}

bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

} // namespace qm
