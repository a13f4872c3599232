#include "base/dns_wire.hpp"

#include <algorithm>

namespace qm::dns {

namespace {

class Category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "dns"; }
    std::string message(int ev) const override {
        switch (static_cast<error>(ev)) {
        case error::truncated: return "message ends inside a field";
        case error::badLabel: return "unknown label type";
        case error::badPointer: return "compression pointer outside the message";
        case error::pointerLoop: return "compression pointers loop";
        case error::nameTooLong: return "name longer than 255 bytes";
        case error::badName: return "not a domain name";
        case error::badRecord: return "record data do not fit the record";
        case error::noRecord: return "no record to read";
        case error::sectionOrder: return "record added out of section order";
        case error::tooLong: return "count or length out of range";
        }
        return "unknown dns error";
    }
};

// A name has at most 127 labels, so a longer chain of pointers can only be
// a loop (or as good as one).
constexpr int maxPointers = 127;

std::uint8_t byteAt(std::span<const std::byte> msg, std::size_t i) {
    return static_cast<std::uint8_t>(msg[i]);
}

void appendEscaped(std::string& out, std::span<const std::byte> label) {
    for (auto b : label) {
        const auto c = static_cast<unsigned char>(b);
        if (c == '.' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x21 || c == 0x7F) {
            out += '\\';
            out += static_cast<char>('0' + c / 100);
            out += static_cast<char>('0' + c / 10 % 10);
            out += static_cast<char>('0' + c % 10);
        } else {
            out += static_cast<char>(c);
        }
    }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t wireSize(const std::vector<std::string>& labels) {
    std::size_t n = 1;
    for (const auto& l : labels) n += l.size() + 1;
    return n;
}

} // namespace

const boost::system::error_category& category() {
    static const Category c;
    return c;
}

error_code make_error_code(error e) { return {static_cast<int>(e), category()}; }

result<std::vector<std::string>> labelsOf(std::string_view name) {
    std::vector<std::string> labels;
    if (name == ".") return labels;
    std::string cur;
    bool open = false; // a label has begun and no dot has closed it yet
    for (std::size_t i = 0; i < name.size();) {
        const char c = name[i];
        if (c == '.') {
            if (!open) return error::badName; // empty label
            if (cur.size() > maxLabel) return error::badName;
            labels.push_back(std::move(cur));
            cur.clear();
            open = false;
            ++i;
            continue;
        }
        open = true;
        if (c != '\\') {
            cur += c;
            ++i;
            continue;
        }
        if (i + 1 >= name.size()) return error::badName;
        if (!isDigit(name[i + 1])) {
            cur += name[i + 1];
            i += 2;
            continue;
        }
        if (i + 3 >= name.size() || !isDigit(name[i + 2]) || !isDigit(name[i + 3])) return error::badName;
        const int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return error::badName;
        cur += static_cast<char>(v);
        i += 4;
    }
    if (open || labels.empty()) return error::badName; // no trailing dot
    if (wireSize(labels) > maxNameWire) return error::nameTooLong;
    return labels;
}

// Reader

result<Reader> Reader::open(std::span<const std::byte> msg) {
    Reader r(msg);
    std::uint16_t f[6];
    for (std::size_t i = 0; i < 6; ++i) {
        auto v = r.u16(2 * i, msg.size());
        if (!v) return v.error();
        f[i] = *v;
    }
    r.header_ = {f[0], f[1], f[2], f[3], f[4], f[5]};
    r.questionsLeft_ = r.header_.questions;
    return r;
}

error_code Reader::fail(error_code ec) {
    spent_ = true;
    inRecord_ = false;
    return ec;
}

result<std::uint16_t> Reader::u16(std::size_t at, std::size_t limit) const {
    if (limit > msg_.size() || at + 2 > limit) return error::truncated;
    return static_cast<std::uint16_t>(byteAt(msg_, at) << 8 | byteAt(msg_, at + 1));
}

result<std::uint32_t> Reader::u32(std::size_t at, std::size_t limit) const {
    auto hi = u16(at, limit);
    if (!hi) return hi.error();
    auto lo = u16(at + 2, limit);
    if (!lo) return lo.error();
    return static_cast<std::uint32_t>(*hi) << 16 | *lo;
}

result<std::string> Reader::name(std::size_t& at, std::size_t limit) const {
    std::string text;
    std::size_t pos = at;
    std::size_t end = 0; // just after the name's bytes in place, once known
    std::size_t wire = 1;
    int pointers = 0;
    for (;;) {
        if (pos >= limit) return error::truncated;
        const std::uint8_t c = byteAt(msg_, pos);
        if (c == 0) {
            if (pointers == 0) end = pos + 1;
            break;
        }
        if ((c & 0xC0) == 0xC0) {
            if (pos + 1 >= limit) return error::truncated;
            const std::size_t target = static_cast<std::size_t>(c & 0x3F) << 8 | byteAt(msg_, pos + 1);
            if (pointers == 0) end = pos + 2;
            if (++pointers > maxPointers) return error::pointerLoop;
            if (target < headerSize || target >= msg_.size()) return error::badPointer;
            pos = target;
            limit = msg_.size(); // what a pointer leads to may lie anywhere
            continue;
        }
        if ((c & 0xC0) != 0) return error::badLabel;
        wire += c + 1u;
        if (wire > maxNameWire) return error::nameTooLong;
        if (pos + 1 + c > limit) return error::truncated;
        appendEscaped(text, msg_.subspan(pos + 1, c));
        text += '.';
        pos += 1 + c;
    }
    if (text.empty()) text.push_back('.'); // the root
    at = end;
    return text;
}

result<std::optional<Question>> Reader::question() {
    if (spent_) return error::noRecord;
    if (questionsLeft_ == 0) return std::nullopt;
    std::size_t at = pos_;
    auto n = name(at, msg_.size());
    if (!n) return fail(n.error());
    auto type = u16(at, msg_.size());
    auto cls = u16(at + 2, msg_.size());
    if (!type || !cls) return fail(error::truncated);
    pos_ = at + 4;
    --questionsLeft_;
    return Question{std::move(*n), *type, *cls};
}

error_code Reader::skipQuestions() {
    while (questionsLeft_ > 0) {
        auto q = question();
        if (!q) return q.error();
    }
    return {};
}

result<std::optional<RecordHeader>> Reader::next() {
    if (auto ec = skipQuestions()) return ec;
    if (spent_) return error::noRecord;
    inRecord_ = false;
    const std::uint32_t answers = header_.answers;
    const std::uint32_t authorities = answers + header_.authorities;
    const std::uint32_t all = authorities + header_.additionals;
    if (recordsRead_ >= all) return std::nullopt;
    const Section section = recordsRead_ < answers       ? Section::answer
                            : recordsRead_ < authorities ? Section::authority
                                                         : Section::additional;
    std::size_t at = pos_;
    auto n = name(at, msg_.size());
    if (!n) return fail(n.error());
    auto type = u16(at, msg_.size());
    auto cls = u16(at + 2, msg_.size());
    auto ttl = u32(at + 4, msg_.size());
    auto length = u16(at + 8, msg_.size());
    if (!type || !cls || !ttl || !length) return fail(error::truncated);
    bodyBegin_ = at + 10;
    bodyEnd_ = bodyBegin_ + *length;
    if (bodyEnd_ > msg_.size()) return fail(error::truncated);
    pos_ = bodyEnd_;
    ++recordsRead_;
    inRecord_ = true;
    return RecordHeader{std::move(*n), *type, *cls, *ttl, *length, section};
}

result<address_v4> Reader::a() const {
    if (!inRecord_) return error::noRecord;
    if (bodyEnd_ - bodyBegin_ != 4) return error::badRecord;
    return address_v4(address_v4::bytes_type{byteAt(msg_, bodyBegin_), byteAt(msg_, bodyBegin_ + 1),
                                             byteAt(msg_, bodyBegin_ + 2), byteAt(msg_, bodyBegin_ + 3)});
}

result<std::string> Reader::ptr() const {
    if (!inRecord_) return error::noRecord;
    std::size_t at = bodyBegin_;
    return name(at, bodyEnd_);
}

result<Srv> Reader::srv() const {
    if (!inRecord_) return error::noRecord;
    auto priority = u16(bodyBegin_, bodyEnd_);
    auto weight = u16(bodyBegin_ + 2, bodyEnd_);
    auto port = u16(bodyBegin_ + 4, bodyEnd_);
    if (!priority || !weight || !port) return error::badRecord;
    std::size_t at = bodyBegin_ + 6;
    auto target = name(at, bodyEnd_);
    if (!target) return target.error();
    return Srv{*priority, *weight, *port, std::move(*target)};
}

result<std::vector<std::string>> Reader::txt() const {
    if (!inRecord_) return error::noRecord;
    std::vector<std::string> strings;
    for (std::size_t at = bodyBegin_; at < bodyEnd_;) {
        const std::size_t len = byteAt(msg_, at);
        if (at + 1 + len > bodyEnd_) return error::badRecord;
        const auto* p = reinterpret_cast<const char*>(msg_.data() + at + 1);
        strings.emplace_back(p, len);
        at += 1 + len;
    }
    return strings;
}

// Builder

Builder::Builder(std::uint16_t id, std::uint16_t flags) : buf_(headerSize) {
    buf_[0] = std::byte(id >> 8);
    buf_[1] = std::byte(id & 0xFF);
    buf_[2] = std::byte(flags >> 8);
    buf_[3] = std::byte(flags & 0xFF);
}

error_code Builder::begin(Section s) {
    if (s < last_) return error::sectionOrder;
    if (counts_[static_cast<std::size_t>(s)] == 0xFFFF) return error::tooLong;
    return {};
}

void Builder::putU16(std::uint16_t v) {
    buf_.push_back(std::byte(v >> 8));
    buf_.push_back(std::byte(v & 0xFF));
}

void Builder::putU32(std::uint32_t v) {
    putU16(static_cast<std::uint16_t>(v >> 16));
    putU16(static_cast<std::uint16_t>(v & 0xFFFF));
}

void Builder::putName(const Labels& labels) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::string suffix;
        for (std::size_t k = i; k < labels.size(); ++k) {
            suffix += static_cast<char>(labels[k].size());
            suffix += labels[k];
        }
        if (auto it = suffixes_.find(suffix); it != suffixes_.end()) {
            putU16(static_cast<std::uint16_t>(0xC000 | it->second));
            return;
        }
        if (buf_.size() < 0x4000) suffixes_.emplace(std::move(suffix), static_cast<std::uint16_t>(buf_.size()));
        buf_.push_back(std::byte(labels[i].size()));
        for (char c : labels[i]) buf_.push_back(std::byte(static_cast<unsigned char>(c)));
    }
    buf_.push_back(std::byte{0});
}

std::size_t Builder::putRecordHeader(const Labels& owner, std::uint16_t type, const Owner& o) {
    putName(owner);
    putU16(type);
    putU16(o.cls);
    putU32(o.ttl);
    putU16(0);
    return buf_.size() - 2;
}

void Builder::finishRecord(std::size_t lengthAt, Section s) {
    const auto len = buf_.size() - lengthAt - 2;
    buf_[lengthAt] = std::byte(len >> 8);
    buf_[lengthAt + 1] = std::byte(len & 0xFF);
    ++counts_[static_cast<std::size_t>(s)];
    last_ = s;
}

error_code Builder::question(std::string_view name, std::uint16_t type, std::uint16_t cls) {
    if (auto ec = begin(Section::question)) return ec;
    auto labels = labelsOf(name);
    if (!labels) return labels.error();
    putName(*labels);
    putU16(type);
    putU16(cls);
    ++counts_[0];
    return {};
}

error_code Builder::a(Section s, const Owner& o, address_v4 addr) {
    const auto b = addr.to_bytes();
    return other(s, o, typeA, std::as_bytes(std::span(b)));
}

error_code Builder::ptr(Section s, const Owner& o, std::string_view target) {
    if (auto ec = begin(s)) return ec;
    auto owner = labelsOf(o.name);
    if (!owner) return owner.error();
    auto t = labelsOf(target);
    if (!t) return t.error();
    const auto at = putRecordHeader(*owner, typePTR, o);
    putName(*t);
    finishRecord(at, s);
    return {};
}

error_code Builder::srv(Section s, const Owner& o, const Srv& data) {
    if (auto ec = begin(s)) return ec;
    auto owner = labelsOf(o.name);
    if (!owner) return owner.error();
    auto t = labelsOf(data.target);
    if (!t) return t.error();
    const auto at = putRecordHeader(*owner, typeSRV, o);
    putU16(data.priority);
    putU16(data.weight);
    putU16(data.port);
    putName(*t);
    finishRecord(at, s);
    return {};
}

error_code Builder::txt(Section s, const Owner& o, std::span<const std::string> strings) {
    std::vector<std::byte> data;
    for (const auto& str : strings) {
        if (str.size() > 255) return error::tooLong;
        data.push_back(std::byte(str.size()));
        for (char c : str) data.push_back(std::byte(static_cast<unsigned char>(c)));
    }
    return other(s, o, typeTXT, data);
}

error_code Builder::other(Section s, const Owner& o, std::uint16_t type, std::span<const std::byte> data) {
    if (auto ec = begin(s)) return ec;
    if (data.size() > 0xFFFF) return error::tooLong;
    auto owner = labelsOf(o.name);
    if (!owner) return owner.error();
    const auto at = putRecordHeader(*owner, type, o);
    buf_.insert(buf_.end(), data.begin(), data.end());
    finishRecord(at, s);
    return {};
}

std::vector<std::byte> Builder::bytes() const {
    auto out = buf_;
    for (std::size_t i = 0; i < 4; ++i) {
        out[4 + 2 * i] = std::byte(counts_[i] >> 8);
        out[5 + 2 * i] = std::byte(counts_[i] & 0xFF);
    }
    return out;
}

} // namespace qm::dns
