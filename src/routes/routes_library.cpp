// The manuals library's routes: the listing, adding a manual from a form,
// removing one, notes, showing the folder, and handing out a stored manual.
#include "routes/routes.hpp"

#include "async/tasks.hpp"
#include "base/multipart.hpp"
#include "base/text.hpp"
#include "http/static_file.hpp"
#include "platform/platform.hpp"

#include <boost/json/stream_parser.hpp>

#include <cstring>
#include <vector>

namespace qm {

namespace {

using boost::system::result;
using Step = MultipartReader::Step;
using Event = MultipartReader::Event;

constexpr std::size_t maxFieldBytes = 4096;
constexpr std::size_t maxNoteBodyBytes = 65536;

Response notFoundAnswer() { return textError(http::status::not_found, "404 page not found"); }

// A multipart form read from a request body as it arrives, through a buffer
// of fixed size whatever the size of the body.
class FormReader {
public:
    FormReader(BodySource& body, std::string_view boundary) : body_(body), reader_(boundary), buf_(64 * 1024) {}

    // The next event; at most `maxData` bytes of a data event, which stay
    // valid until the next call.
    asio::awaitable<Step> next(std::size_t maxData = SIZE_MAX) {
        for (;;) {
            auto step = reader_.next({buf_.data() + begin_, end_ - begin_}, ended_);
            if (step.event == Event::data && step.data.size() > maxData) {
                step.data = step.data.substr(0, maxData);
                step.consumed = maxData;
            }
            begin_ += step.consumed;
            if (step.event != Event::needMore) co_return step;
            if (!co_await readMore()) co_return Step{Event::error, 0, {}};
        }
    }

    const MultipartReader& parts() const { return reader_; }

    // Why the form could not be read to its end.
    std::string errorText() const { return readError_ ? readError_.message() : reader_.error().message(); }

private:
    asio::awaitable<bool> readMore() {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        auto [ec, n] = co_await body_.readSome({buf_.data() + end_, buf_.size() - end_});
        if (ec) {
            readError_ = ec;
            co_return false;
        }
        if (n == 0) ended_ = true;
        end_ += n;
        co_return true;
    }

    BodySource& body_;
    MultipartReader reader_;
    std::vector<char> buf_; // never fills: the reader leaves at most maxPending() bytes behind
    std::size_t begin_ = 0, end_ = 0;
    bool ended_ = false;
    error_code readError_;
};

// The file part of a form, as the library reads an upload.
class FilePart : public ByteSource {
public:
    explicit FilePart(FormReader& form) : form_(form) {}

    asio::awaitable<result<std::size_t, std::string>> readSome(std::span<char> into) override {
        if (done_) co_return std::size_t(0);
        const auto step = co_await form_.next(into.size());
        if (step.event == Event::data) {
            std::memcpy(into.data(), step.data.data(), step.data.size());
            co_return step.data.size();
        }
        if (step.event == Event::partEnd) {
            done_ = true;
            co_return std::size_t(0);
        }
        co_return result<std::size_t, std::string>(boost::system::in_place_error, form_.errorText());
    }

private:
    FormReader& form_;
    bool done_ = false;
};

// A text field's first maxFieldBytes bytes; the rest is skipped. Nothing
// when the form breaks off.
asio::awaitable<std::optional<std::string>> readField(FormReader& form) {
    std::string value;
    for (;;) {
        const auto step = co_await form.next();
        if (step.event == Event::partEnd) co_return value;
        if (step.event != Event::data) co_return std::nullopt;
        value.append(step.data.substr(0, maxFieldBytes - std::min(maxFieldBytes, value.size())));
    }
}

void storeField(Manual& m, std::string_view name, std::string value) {
    static constexpr std::pair<std::string_view, std::string Manual::*> fields[] = {
        {"scope", &Manual::Scope}, {"title", &Manual::Title}, {"label", &Manual::Label}, {"maker", &Manual::Maker},
        {"model", &Manual::Model}, {"device", &Manual::Device}, {"url", &Manual::URL},
    };
    for (const auto& [field, member] : fields) {
        if (field == name) {
            m.*member = std::move(value);
            return;
        }
    }
}

Response addedAnswer(const result<Manual, std::string>& added) {
    if (!added) return textError(http::status::bad_request, added.error());
    JsonOut out;
    writeJson(out, *added);
    return writeJSON(std::move(out));
}

struct InlineType {
    std::string_view extension;
    std::string_view contentType;
};
// Types a browser may show in its tab. HTML and SVG are not among them: a
// stored page must never run as this program's own.
constexpr InlineType inlineTypes[] = {
    {".pdf", "application/pdf"}, {".png", "image/png"},   {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},     {".gif", "image/gif"},   {".txt", "text/plain; charset=utf-8"},
    {".webp", "image/webp"},
};

const InlineType* inlineTypeOf(std::string_view extension) {
    for (const auto& t : inlineTypes)
        if (t.extension == extension) return &t;
    return nullptr;
}

} // namespace

std::string headerSafe(std::string_view s, std::string_view drop) {
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F && drop.find(c) == std::string_view::npos) out += c;
    }
    return out;
}

std::optional<NoteRequest> parseNoteBody(std::string_view body) {
    boost::json::parse_options lenient;
    lenient.allow_invalid_utf8 = true; // kept as sent; the JSON writer shows such bytes as U+FFFD
    boost::json::stream_parser p({}, lenient);
    error_code ec;
    p.write_some(body.data(), body.size(), ec); // stops after the first value
    if (!ec && !p.done()) p.finish(ec);
    if (ec || !p.done()) return std::nullopt;
    const auto v = p.release();
    NoteRequest note;
    if (v.is_null()) return note;
    if (!v.is_object()) return std::nullopt;
    for (const auto& [key, value] : v.get_object()) {
        const auto name = asciiLower(key);
        auto* into = name == "key" ? &note.Key : name == "text" ? &note.Text : name == "from" ? &note.From : nullptr;
        if (!into || value.is_null()) continue;
        if (!value.is_string()) return std::nullopt;
        *into = std::string(value.get_string());
    }
    return note;
}

asio::awaitable<Response> libraryAnswer(app& a) {
    const auto snapshot = co_await offload([&a] { return a.lib.Snapshot(); });
    JsonOut out;
    out.beginObject().member("folder", utf8Of(a.lib.dir)).key("library");
    writeJson(out, snapshot);
    out.endObject();
    co_return writeJSON(std::move(out));
}

// The fields come first and the file last (the page sends them so): the file
// streams to disk as it arrives, and what follows it is never read.
asio::awaitable<Response> addManualAnswer(app& a, Request& req) {
    const auto boundary = multipartBoundary(req.header("Content-Type"));
    if (!boundary || !req.body) co_return textError(http::status::bad_request, "bad upload");
    FormReader form(*req.body, *boundary);
    Manual m;
    for (;;) {
        const auto step = co_await form.next();
        if (step.event == Event::end) break;
        if (step.event != Event::partBegin) co_return textError(http::status::bad_request, "upload interrupted");
        const auto name = form.parts().formName();
        if (name == "file" && !form.parts().fileName().empty()) {
            FilePart file(form);
            co_return addedAnswer(co_await a.lib.Add(std::move(m), form.parts().fileName(), &file));
        }
        auto value = co_await readField(form);
        if (!value) co_return textError(http::status::bad_request, "upload interrupted");
        storeField(m, name, trimSpace(*value));
    }
    co_return addedAnswer(co_await a.lib.Add(std::move(m), "", nullptr));
}

asio::awaitable<Response> deleteManualAnswer(app& a, Request& req) {
    const auto id = req.query("id");
    auto failed = co_await offload([&a, &id] { return a.lib.Delete(id); });
    if (failed) co_return textError(http::status::not_found, *failed);
    co_return okJSON();
}

asio::awaitable<Response> noteAnswer(app& a, Request& req) {
    std::string body(maxNoteBodyBytes, '\0');
    std::size_t n = 0;
    while (req.body && n < body.size()) {
        auto [ec, got] = co_await req.body->readSome({body.data() + n, body.size() - n});
        if (ec) co_return textError(http::status::bad_request, "bad note");
        if (got == 0) break;
        n += got;
    }
    body.resize(n);
    const auto note = parseNoteBody(body);
    if (!note) co_return textError(http::status::bad_request, "bad note");
    auto failed = co_await offload([&a, &note] { return a.lib.SetNote(note->Key, note->Text, note->From); });
    if (failed) co_return textError(http::status::bad_request, *failed);
    co_return okJSON();
}

Response openFolderAnswer(app& a) {
    openFolder(a.lib.dir);
    return okJSON();
}

// Linked from the page as "/manual/ID?t=TOKEN" (behind linkGuard).
asio::awaitable<Response> manualAnswer(app& a, Request& req) {
    const auto& id = req.pathValues["id"];
    const auto found = co_await offload([&a, &id] { return a.lib.Get(id); });
    if (!found) co_return notFoundAnswer();
    if (found->path.empty()) {
        // An edited record may hold a manual with neither a file nor a link
        // that a header can carry: an empty Location would lead back here.
        auto location = headerSafe(found->manual.URL);
        if (location.empty()) co_return notFoundAnswer();
        Response res{http::status::found, 11};
        res.set(http::field::location, std::move(location));
        co_return res;
    }
    const auto file = co_await offload([&found] { return openForServing(found->path); });
    if (!file) co_return notFoundAnswer();
    const auto* shown = inlineTypeOf(asciiLower(extensionOf(found->manual.File)));
    auto res = fileAnswer(req, *file, shown ? shown->contentType : "application/octet-stream");
    res.set("X-Content-Type-Options", "nosniff");
    if (res.file)
        res.set(http::field::content_disposition, std::string(shown ? "inline" : "attachment") + "; filename=\"" +
                                                      headerSafe(found->manual.Orig, "\"") + "\"");
    co_return res;
}

} // namespace qm
