#include "base/multipart.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Event = MultipartReader::Event;

// Feeds `body` to a reader the way a caller with a buffer does, `piece`
// bytes at a time, taking at most `take` bytes of each data event, and
// writes what it reads as a trace: <name|file> for a part's start, its
// content, </> for its end, END, or ERR: and the error.
std::string trace(std::string_view boundary, std::string_view body, std::size_t piece,
                  std::size_t take = SIZE_MAX) {
    MultipartReader r(boundary);
    std::string pending, out;
    std::size_t fed = 0;
    for (;;) {
        const bool final = fed == body.size();
        const auto s = r.next(pending, final);
        std::size_t drop = s.consumed;
        switch (s.event) {
        case Event::needMore: {
            EXPECT_FALSE(final) << "asked for more after the last input";
            if (final) return out + "STUCK";
            pending.erase(0, drop);
            EXPECT_LE(pending.size(), r.maxPending());
            const auto n = std::min(piece, body.size() - fed);
            pending.append(body.substr(fed, n));
            fed += n;
            continue;
        }
        case Event::partBegin: out += "<" + r.formName() + "|" + r.fileName() + ">"; break;
        case Event::data:
            EXPECT_EQ(s.data, std::string_view(pending).substr(0, s.consumed));
            drop = std::min(take, s.data.size());
            out.append(s.data.substr(0, drop));
            break;
        case Event::partEnd: out += "</>"; break;
        case Event::end: return out + "END";
        case Event::error: return out + "ERR:" + r.error().message();
        }
        pending.erase(0, drop);
    }
}

std::string part(std::string_view disposition, std::string_view content) {
    return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n\r\n" + std::string(content) + "\r\n";
}

TEST(MultipartReader, SameEventsHoweverTheInputIsSplit) {
    const std::string form = part(R"(form-data; name="scope")", "model") +
                             part(R"(form-data; name="file"; filename="a.pdf")", "%PDF\r\n--XyZnot\r\n--Xy") +
                             "--XyZ--\r\n";
    const struct {
        const char* name;
        std::string body;
        std::string want;
    } cases[] = {
        {"two parts", form, "<scope|>model</><file|a.pdf>%PDF\r\n--XyZnot\r\n--Xy</>END"},
        {"preamble and epilogue", "ignored\r\n" + form + "trailing words", "<scope|>model</><file|a.pdf>%PDF\r\n--XyZnot\r\n--Xy</>END"},
        {"blanks after a boundary", "--XyZ  \t\r\n\r\nx\r\n--XyZ--", "<|>x</>END"},
        {"a part without headers", "--XyZ\r\n\r\nplain\r\n--XyZ--", "<|>plain</>END"},
        {"an empty part", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n--XyZ--", "<a|></>END"},
        {"other headers and letter case", "--XyZ\r\nContent-Type: text/plain\r\nCONTENT-DISPOSITION: Form-Data; NAME=\"t\"\r\n\r\nv\r\n--XyZ--",
         "<t|>v</>END"},
        {"no parts at all", "--XyZ--\r\n", "END"},
        {"cut inside a part", part("form-data; name=a", "abc").substr(0, 50), "<a|>ERR:the upload ended early"},
        {"cut inside a header", "--XyZ\r\nContent-Disp", "ERR:the upload ended early"},
        {"never a boundary", "just some text\r\n", "ERR:the upload ended early"},
        {"bare line feeds", "--XyZ\nContent-Disposition: form-data; name=a\n\nv\n--XyZ--\n", "ERR:the upload ended early"},
        {"a header line without a colon", "--XyZ\r\nnonsense\r\n\r\nv\r\n--XyZ--", "ERR:a part's header is malformed"},
        {"a blank before the colon", "--XyZ\r\nContent-Disposition : form-data\r\n\r\nv\r\n--XyZ--",
         "ERR:a part's header is malformed"},
        {"a header flood", "--XyZ\r\n" + std::string(20000, 'h') + ": v\r\n\r\n", "ERR:a part's header is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trace("XyZ", c.body, c.body.size()), c.want);
        EXPECT_EQ(trace("XyZ", c.body, 7, 1), c.want) << "taking one byte of each piece of content";
        // Pieces of every size, so the first cut falls after every byte.
        for (std::size_t piece = 1; piece < c.body.size(); ++piece) {
            SCOPED_TRACE(piece);
            ASSERT_EQ(trace("XyZ", c.body, piece), c.want);
        }
    }
}

TEST(MultipartReader, LongBoundariesAndManyParts) {
    const std::string boundary(70, 'b');
    std::string body;
    for (int i = 0; i < 3000; ++i)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n" +
                std::to_string(i) + "\r\n";
    body += "--" + boundary + "--";
    const auto t = trace(boundary, body, 4096);
    EXPECT_TRUE(t.starts_with("<f0|>0</><f1|>1</>"));
    EXPECT_TRUE(t.ends_with("<f2999|>2999</>END"));
}

TEST(MultipartReader, HugeContentWithoutLineBreaksStaysWithinTheBound) {
    // The trace checks that no more than maxPending() bytes wait for input.
    const std::string content(3 * 1024 * 1024, 'x');
    const auto body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n" + content +
                      "\r\n--XyZ--";
    EXPECT_EQ(trace("XyZ", body, 65536), "<file|x>" + content + "</>END");
    const auto preamble = std::string(3 * 1024 * 1024, '-') + "\r\n--XyZ--";
    EXPECT_EQ(trace("XyZ", preamble, 65536), "END");
}

TEST(MultipartBoundary, FromTheContentType) {
    const struct {
        std::string contentType;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk"},
        {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
        {"multipart/mixed;boundary=x;charset=utf-8", "x"},
        {"multipart/form-data; boundary=" + std::string(70, 'a'), std::string(70, 'a')},
        {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
        {"multipart/form-data; boundary=\"open", std::nullopt},
        {"multipart/; boundary=a", std::nullopt},
        {"application/x-www-form-urlencoded", std::nullopt},
        {"text/plain; boundary=a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        EXPECT_EQ(multipartBoundary(c.contentType), c.boundary);
    }
}

TEST(FormDataNames, NameAndFileName) {
    const struct {
        const char* disposition;
        const char* name;
        const char* fileName;
    } cases[] = {
        {R"(form-data; name="file"; filename="Manual.PDF")", "file", "Manual.PDF"},
        {R"(form-data; name=title)", "title", ""},
        {R"(FORM-DATA ; Name = "x" ; FILENAME="y";)", "x", "y"},
        {R"(form-data; name="file"; filename="C:\docs\a.pdf")", "file", R"(C:\docs\a.pdf)"},
        {R"(form-data; name="file"; filename="say \"hi\".pdf")", "file", R"(say "hi".pdf)"},
        {R"(form-data; name="file"; filename="back\\slash")", "file", R"(back\slash)"},
        {R"(form-data; name="file"; filename="")", "file", ""},
        {"form-data; name=\"file\"; filename=\"caf\xc3\xa9.pdf\"", "file", "caf\xc3\xa9.pdf"},
        {R"(attachment; name="file"; filename="a")", "", ""},
        {R"(form-data; name="a"; name="b")", "", ""},
        {R"(form-data; name="open)", "", ""},
        {R"(form-data; name=)", "", ""},
        {R"(form-data; name)", "", ""},
        {"form-data; name=\"a\r\nb\"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disposition);
        const auto n = formDataNames(c.disposition);
        EXPECT_EQ(n.name, c.name);
        EXPECT_EQ(n.fileName, c.fileName);
    }
}

} // namespace
} // namespace qm
