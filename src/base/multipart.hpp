// A streaming reader of multipart bodies (RFC 2046), as browsers and curl send
// HTML forms (multipart/form-data, RFC 7578).
//
// The reader is a pure state machine: the caller hands it the input that it
// has not consumed yet and gets one event back at a time. It never holds a
// part's content: data events refer into the caller's input, and what the
// reader keeps of its own is one part's header block (at most
// maxHeaderBlock bytes). While it waits for more input it leaves at most
// maxPending() bytes unconsumed, so a fixed buffer of the caller's serves a
// body of any size.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

enum class MultipartError {
    truncated = 1,  // the body ended inside a part or before the first boundary
    headerTooLarge, // a part's header block is over maxHeaderBlock bytes
    badHeader,      // a header line without a name and a colon
};
const boost::system::error_category& multipartCategory();
boost::system::error_code make_error_code(MultipartError e);

// The boundary of a multipart media type ("multipart/form-data;
// boundary=x"), or nothing when the type is not multipart, or has no boundary
// of 1 to 70 characters (RFC 2046's limit).
std::optional<std::string> multipartBoundary(std::string_view contentType);

// "name" and "filename" of a Content-Disposition value of type "form-data";
// both empty when the type differs or the parameters are malformed.
// Quoted values lose their quotes; a backslash escapes only the characters
// that need it (as MIME generators use it), so a Windows path such as
// "C:\docs\a.pdf" keeps its backslashes.
struct FormNames {
    std::string name;
    std::string fileName;
};
FormNames formDataNames(std::string_view contentDisposition);

class MultipartReader {
public:
    enum class Event {
        needMore,  // call again with more input (after dropping `consumed` bytes)
        partBegin, // a part's header is read: see formName() and fileName()
        data,      // a piece of the current part's content
        partEnd,   // the current part is complete
        end,       // the closing boundary: the form is complete
        error,     // see error(); every later call repeats it
    };
    struct Step {
        Event event = Event::needMore;
        std::size_t consumed = 0; // drop this many bytes from the front of the input
        std::string_view data;    // for data: the input's first `consumed` bytes
    };

    static constexpr std::size_t maxHeaderBlock = 16 * 1024;

    explicit MultipartReader(std::string_view boundary);

    // The next event, read from `in`: the input not consumed so far. `final`
    // says that no input follows it, so a body that stops short is an error.
    // A caller may take less of a data event than offered: dropping fewer
    // bytes and calling again offers the rest again.
    Step next(std::string_view in, bool final);

    const std::string& formName() const { return names_.name; }
    const std::string& fileName() const { return names_.fileName; }
    boost::system::error_code error() const { return error_; }

    // The most input left unconsumed when more is asked for.
    std::size_t maxPending() const;

private:
    enum class State { preamble, headers, body, closing, done, failed };
    enum class Delimiter { line, close, notOne, undecided };

    Delimiter delimiterAt(std::string_view in, std::size_t at, std::size_t& after) const;
    Step scanPreamble(std::string_view in, bool final);
    Step readHeaders(std::string_view in, bool final);
    Step scanBody(std::string_view in, bool final);
    void startHeaders();
    Step endPart(Delimiter d, std::size_t after);
    Step fail(MultipartError e);
    bool parseHeaderBlock();

    std::string delimiter_; // "\r\n--" and the boundary
    State state_ = State::preamble;
    bool atStart_ = true;      // the first boundary may open the body without a line break
    std::string headerBlock_;  // the current part's header lines, as received
    FormNames names_;
    boost::system::error_code error_;
};

} // namespace qm

template <>
struct boost::system::is_error_code_enum<qm::MultipartError> : std::true_type {};
