#include "base/multipart.hpp"

#include "base/text.hpp"

#include <map>

namespace qm {

namespace {

// Blanks that may stand between a boundary and its line end (RFC 2046's
// transport padding). More than this and the text is taken as content.
constexpr std::size_t maxPadding = 256;
constexpr std::size_t maxBoundary = 70;

class MultipartCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "multipart"; }
    std::string message(int ev) const override {
        switch (static_cast<MultipartError>(ev)) {
        case MultipartError::truncated: return "the upload ended early";
        case MultipartError::headerTooLarge: return "a part's header is too large";
        case MultipartError::badHeader: return "a part's header is malformed";
        }
        return "multipart error";
    }
};

MultipartReader::Step step(MultipartReader::Event e, std::size_t consumed = 0) { return {e, consumed, {}}; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// RFC 2045 tspecials: the characters a token may not hold.
bool isSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && !isSpecial(c);
}

std::string_view takeToken(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && isTokenChar(s[n])) ++n;
    const auto token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

// A parameter value: a token or a quoted string. A backslash escapes only a
// special character; before anything else it is itself (browsers in the
// past sent Windows paths unescaped).
std::optional<std::string> takeValue(std::string_view& s) {
    if (s.empty() || s.front() != '"') {
        const auto token = takeToken(s);
        if (token.empty()) return std::nullopt;
        return std::string(token);
    }
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        if (c == '\r' || c == '\n') return std::nullopt;
        if (c == '\\' && i + 1 < s.size() && isSpecial(s[i + 1])) ++i;
        out += s[i];
    }
    return std::nullopt; // no closing quote
}

// "; name=value" pairs with names in lower case; nothing when malformed or
// when a name repeats.
std::optional<std::map<std::string, std::string>> parseParams(std::string_view s) {
    std::map<std::string, std::string> out;
    for (;;) {
        s = trimBlanks(s);
        if (s.empty()) return out;
        if (s.front() != ';') return std::nullopt;
        s = trimBlanks(s.substr(1));
        if (s.empty()) return out; // a trailing ";"
        const auto name = takeToken(s);
        s = trimBlanks(s);
        if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
        s = trimBlanks(s.substr(1));
        auto value = takeValue(s);
        if (!value || !out.emplace(asciiLower(name), std::move(*value)).second) return std::nullopt;
    }
}

} // namespace

const boost::system::error_category& multipartCategory() {
    static const MultipartCategory category;
    return category;
}

boost::system::error_code make_error_code(MultipartError e) {
    return {static_cast<int>(e), multipartCategory()};
}

std::optional<std::string> multipartBoundary(std::string_view contentType) {
    const auto semi = std::min(contentType.find(';'), contentType.size());
    const auto type = trimBlanks(contentType.substr(0, semi));
    const auto slash = type.find('/');
    if (slash == std::string_view::npos || asciiLower(type.substr(0, slash)) != "multipart") return std::nullopt;
    auto subtype = type.substr(slash + 1);
    if (takeToken(subtype).empty() || !subtype.empty()) return std::nullopt;
    auto params = parseParams(contentType.substr(semi));
    if (!params) return std::nullopt;
    const auto it = params->find("boundary");
    if (it == params->end() || it->second.empty() || it->second.size() > maxBoundary) return std::nullopt;
    return it->second;
}

FormNames formDataNames(std::string_view contentDisposition) {
    const auto semi = std::min(contentDisposition.find(';'), contentDisposition.size());
    if (asciiLower(trimBlanks(contentDisposition.substr(0, semi))) != "form-data") return {};
    auto params = parseParams(contentDisposition.substr(semi));
    if (!params) return {};
    return {(*params)["name"], (*params)["filename"]};
}

MultipartReader::MultipartReader(std::string_view boundary) : delimiter_("\r\n--" + std::string(boundary)) {}

std::size_t MultipartReader::maxPending() const { return delimiter_.size() + maxPadding + 2; }

MultipartReader::Step MultipartReader::next(std::string_view in, bool final) {
    switch (state_) {
    case State::preamble: return scanPreamble(in, final);
    case State::headers: return readHeaders(in, final);
    case State::body: return scanBody(in, final);
    case State::closing: state_ = State::done; return step(Event::end);
    case State::done: return step(Event::end);
    case State::failed: return step(Event::error);
    }
    return step(Event::error);
}

MultipartReader::Step MultipartReader::fail(MultipartError e) {
    state_ = State::failed;
    error_ = e;
    return step(Event::error);
}

// What follows a boundary at `at`: a line end (after optional blanks), "--"
// for the closing one, or anything else, which makes it content.
MultipartReader::Delimiter MultipartReader::delimiterAt(std::string_view in, std::size_t at, std::size_t& after) const {
    if (in.substr(at, 2) == "--") {
        after = at + 2;
        return Delimiter::close;
    }
    if (in.size() == at + 1 && in[at] == '-') return Delimiter::undecided;
    std::size_t i = at;
    while (i < in.size() && isBlank(in[i]) && i - at < maxPadding) ++i;
    if (i - at >= maxPadding) return Delimiter::notOne;
    if (i == in.size()) return Delimiter::undecided;
    if (in[i] != '\r') return Delimiter::notOne;
    if (i + 1 == in.size()) return Delimiter::undecided;
    if (in[i + 1] != '\n') return Delimiter::notOne;
    after = i + 2;
    return Delimiter::line;
}

void MultipartReader::startHeaders() {
    state_ = State::headers;
    headerBlock_ = "\r\n"; // the line end that opens the first header line
}

// A boundary after a part's content ends the part; the form ends after it
// when it is the closing one.
MultipartReader::Step MultipartReader::endPart(Delimiter d, std::size_t after) {
    if (d == Delimiter::close) state_ = State::closing;
    else startHeaders();
    return step(Event::partEnd, after);
}

MultipartReader::Step MultipartReader::scanPreamble(std::string_view in, bool final) {
    std::size_t after = 0;
    // The first boundary: the end of a form without parts, or the header of
    // the first part, which follows without an event between them.
    auto opened = [&](Delimiter d) {
        if (d == Delimiter::close) {
            state_ = State::done;
            return step(Event::end, after);
        }
        startHeaders();
        auto h = readHeaders(in.substr(after), final);
        h.consumed += after;
        return h;
    };
    if (atStart_) {
        const auto dashBoundary = std::string_view(delimiter_).substr(2);
        if (in.size() < dashBoundary.size() && dashBoundary.starts_with(in) && !final) return step(Event::needMore);
        if (in.starts_with(dashBoundary)) {
            const auto d = delimiterAt(in, dashBoundary.size(), after);
            if (d == Delimiter::undecided) return final ? fail(MultipartError::truncated) : step(Event::needMore);
            atStart_ = false;
            if (d != Delimiter::notOne) return opened(d);
        }
        atStart_ = false;
    }
    for (std::size_t from = 0;;) {
        const auto at = in.find(delimiter_, from);
        if (at == std::string_view::npos) {
            if (final) return fail(MultipartError::truncated);
            return step(Event::needMore, in.size() - std::min(in.size(), delimiter_.size() - 1));
        }
        const auto d = delimiterAt(in, at + delimiter_.size(), after);
        if (d == Delimiter::undecided) return final ? fail(MultipartError::truncated) : step(Event::needMore, at);
        if (d != Delimiter::notOne) return opened(d);
        from = at + 1;
    }
}

MultipartReader::Step MultipartReader::readHeaders(std::string_view in, bool final) {
    const auto old = headerBlock_.size();
    const auto room = maxHeaderBlock + 4 - std::min(old, maxHeaderBlock + 4);
    headerBlock_.append(in.substr(0, room));
    const auto end = headerBlock_.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    if (end == std::string::npos) {
        if (headerBlock_.size() >= maxHeaderBlock + 4) return fail(MultipartError::headerTooLarge);
        if (final) return fail(MultipartError::truncated);
        return step(Event::needMore, in.size());
    }
    headerBlock_.resize(end + 2); // every line keeps its line end
    if (!parseHeaderBlock()) return fail(MultipartError::badHeader);
    headerBlock_.clear();
    state_ = State::body;
    return step(Event::partBegin, end + 4 - old);
}

bool MultipartReader::parseHeaderBlock() {
    names_ = {};
    bool seenDisposition = false;
    std::string_view rest(headerBlock_);
    rest.remove_prefix(2);
    while (!rest.empty()) {
        const auto eol = rest.find("\r\n");
        const auto line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const auto name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) return false;
        if (!seenDisposition && asciiLower(name) == "content-disposition") {
            names_ = formDataNames(trimBlanks(line.substr(colon + 1)));
            seenDisposition = true;
        }
    }
    return true;
}

MultipartReader::Step MultipartReader::scanBody(std::string_view in, bool final) {
    std::size_t after = 0;
    for (std::size_t from = 0;;) {
        const auto at = in.find(delimiter_, from);
        if (at == std::string_view::npos) {
            const auto safe = in.size() - std::min(in.size(), delimiter_.size() - 1);
            if (safe > 0) return {Event::data, safe, in.substr(0, safe)};
            return final ? fail(MultipartError::truncated) : step(Event::needMore);
        }
        if (at > 0) return {Event::data, at, in.substr(0, at)};
        const auto d = delimiterAt(in, delimiter_.size(), after);
        if (d == Delimiter::undecided) return final ? fail(MultipartError::truncated) : step(Event::needMore);
        if (d != Delimiter::notOne) return endPart(d, after);
        from = 1;
    }
}

} // namespace qm
