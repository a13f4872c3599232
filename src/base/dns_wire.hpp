// DNS messages in the wire format of RFC 1035, as multicast DNS uses them:
// a builder for queries (and the answers tests and tools need) and a reader
// that walks a message record by record. Pure code over bytes: no sockets,
// clocks or globals; every type here is a plain value, safe to use from any
// thread as long as one object is not shared.
//
// Names are text with a trailing dot ("printer.local.", the root is ".").
// Label bytes that would be ambiguous in that form are escaped: "." as "\.",
// "\" as "\\", and bytes below 0x21 (space included) and 0x7F as "\DDD" in
// decimal ("\032" for a space). Bytes from 0x80 up (UTF-8) and every other
// printable ASCII byte stay as they are. The builder reads the same escapes,
// and any other "\X" as X, so build and read give a name back unchanged.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace qm::dns {

using boost::system::error_code;
using boost::system::result;
using boost::asio::ip::address_v4;

enum class error {
    truncated = 1, // the message ends inside a field
    badLabel,      // a label type other than a plain label or a pointer
    badPointer,    // a compression pointer outside the message or into its header
    pointerLoop,   // compression pointers chained further than any name needs
    nameTooLong,   // over 255 bytes in wire form
    badName,       // text that is no name: empty or over-long label, bad escape, no trailing dot
    badRecord,     // record data that do not fit the record's type or length
    noRecord,      // record data asked for with no record header read before
    sectionOrder,  // builder: a record for a section after a later one was begun
    tooLong,       // builder: more than a 16-bit count or length can hold
};

const boost::system::error_category& category();
error_code make_error_code(error e);

} // namespace qm::dns

template <>
struct boost::system::is_error_code_enum<qm::dns::error> : std::true_type {};

namespace qm::dns {

inline constexpr std::uint16_t typeA = 1;
inline constexpr std::uint16_t typePTR = 12;
inline constexpr std::uint16_t typeTXT = 16;
inline constexpr std::uint16_t typeAAAA = 28;
inline constexpr std::uint16_t typeSRV = 33;

inline constexpr std::uint16_t classIN = 1;
// Class IN with the top bit set: in a multicast DNS question it asks for a
// unicast answer, in an answer it tells caches to flush older records.
inline constexpr std::uint16_t classINTopBit = 0x8001;

inline constexpr std::size_t headerSize = 12;
inline constexpr std::size_t maxNameWire = 255; // bytes of a name in wire form
inline constexpr std::size_t maxLabel = 63;

enum class Section : std::uint8_t { question, answer, authority, additional };

struct Header {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::uint16_t questions = 0;
    std::uint16_t answers = 0;
    std::uint16_t authorities = 0;
    std::uint16_t additionals = 0;
};

struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t cls = 0;

    bool operator==(const Question&) const = default;
};

struct RecordHeader {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t cls = 0;
    std::uint32_t ttl = 0;
    std::uint16_t length = 0; // of the record data
    Section section = Section::answer;

    bool operator==(const RecordHeader&) const = default;
};

struct Srv {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;

    bool operator==(const Srv&) const = default;
};

// Walks one message: the header (read by open), then the questions, then the
// records of the answer, authority and additional sections in turn. Counts in
// the header are only counts: nothing is reserved for them, and a message that
// ends early fails at the record it ends in. Every read is bounds-checked;
// compression pointers may point forward or back but never into the header,
// and a chain of them is cut off long before it could loop.
//
// The reader refers to the message bytes, which must outlive it.
class Reader {
public:
    static result<Reader> open(std::span<const std::byte> msg);

    const Header& header() const { return header_; }

    // The next question, or nothing after the last one.
    result<std::optional<Question>> question();
    error_code skipQuestions();

    // The next record's header (skipping any questions left and the data of
    // the record before), or nothing after the last record. The record's data
    // must lie inside the message. After an error the reader is spent.
    result<std::optional<RecordHeader>> next();

    // The data of the record that next() returned, read as the given type.
    // Each may be called again; none moves the reader on. Bytes left over
    // after the data are ignored; data that run past the record's length are
    // an error.
    result<address_v4> a() const;
    result<std::string> ptr() const;
    result<Srv> srv() const;
    result<std::vector<std::string>> txt() const;

private:
    explicit Reader(std::span<const std::byte> msg) : msg_(msg) {}

    // Reads the name at `at`, whose bytes in place must end by `limit`;
    // moves `at` past them.
    result<std::string> name(std::size_t& at, std::size_t limit) const;
    result<std::uint16_t> u16(std::size_t at, std::size_t limit) const;
    result<std::uint32_t> u32(std::size_t at, std::size_t limit) const;
    error_code fail(error_code ec);

    std::span<const std::byte> msg_;
    Header header_;
    std::size_t pos_ = headerSize;
    std::uint32_t questionsLeft_ = 0;
    std::uint32_t recordsRead_ = 0;
    bool inRecord_ = false;
    std::size_t bodyBegin_ = 0;
    std::size_t bodyEnd_ = 0;
    bool spent_ = false;
};

// Owner name, class and time to live of a record being built.
struct Owner {
    std::string_view name;
    std::uint16_t cls = classIN;
    std::uint32_t ttl = 120;
};

// Builds one message with name compression (exact byte matches, so the case of
// every name survives). Questions come first, then records section by section
// in order. A call that fails leaves the message as it was.
class Builder {
public:
    explicit Builder(std::uint16_t id = 0, std::uint16_t flags = 0);

    error_code question(std::string_view name, std::uint16_t type, std::uint16_t cls);
    error_code a(Section s, const Owner& o, address_v4 addr);
    error_code ptr(Section s, const Owner& o, std::string_view target);
    error_code srv(Section s, const Owner& o, const Srv& data);
    error_code txt(Section s, const Owner& o, std::span<const std::string> strings);
    // Any other type, with its data as given (no names in it are compressed).
    error_code other(Section s, const Owner& o, std::uint16_t type, std::span<const std::byte> data);

    std::size_t count(Section s) const { return counts_[static_cast<std::size_t>(s)]; }
    // The message's length so far, header included.
    std::size_t size() const { return buf_.size(); }

    // The message so far, with the counts in its header.
    std::vector<std::byte> bytes() const;

private:
    using Labels = std::vector<std::string>;

    error_code begin(Section s);
    void putName(const Labels& labels);
    void putU16(std::uint16_t v);
    void putU32(std::uint32_t v);
    // Writes owner, type, class, TTL and a zero length; returns where the
    // length goes. The caller has checked everything that could fail.
    std::size_t putRecordHeader(const Labels& owner, std::uint16_t type, const Owner& o);
    void finishRecord(std::size_t lengthAt, Section s);

    std::vector<std::byte> buf_;
    std::uint16_t counts_[4] = {};
    Section last_ = Section::question;
    // Wire form of every name suffix written so far, to where it starts.
    std::unordered_map<std::string, std::uint16_t> suffixes_;
};

// The labels of a name in text form, escapes undone (none for the root), or
// why the text is no name that fits the wire form.
result<std::vector<std::string>> labelsOf(std::string_view name);

} // namespace qm::dns
