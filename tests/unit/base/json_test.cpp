#include "base/json.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

std::string str(std::string_view s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

TEST(JsonString, EscapesAsTheAnswersRequire) {
    const struct {
        std::string_view in, want;
    } cases[] = {
        {"plain", R"("plain")"},
        {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
        {"quote\" back\\slash", R"("quote\" back\\slash")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string_view("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string_view("nul\0x", 5), R"("nul\u0000x")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4\""},
        {"\xff", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},                        // cut sequence
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}, // above U+10FFFF
        {"\xe2\x82x", R"("\ufffd\ufffdx")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(str(c.in), c.want);
    }
}

TEST(JsonOut, PlacesCommasAndNesting) {
    JsonOut out;
    out.beginObject().member("a", 1).key("b").beginArray().value("x").null().value(false).endArray();
    out.key("c").beginObject().endObject().member("d", std::int64_t{-5}).endObject();
    EXPECT_EQ(out.text(), R"({"a":1,"b":["x",null,false],"c":{},"d":-5})");
}

TEST(JsonOut, StringListsAreNullWhenEmpty) {
    JsonOut out;
    out.beginArray();
    writeStringsOrNull(out, {});
    writeStringsOrNull(out, {"NDI", "Dante"});
    out.endArray();
    EXPECT_EQ(out.text(), R"([null,["NDI","Dante"]])");
}

TEST(JsonOut, OptionalMembersAreLeftOutWhenEmpty) {
    JsonOut out;
    out.beginObject();
    optionalMember(out, "a", "");
    optionalMember(out, "b", "x");
    optionalMember(out, "c", std::vector<std::string>{});
    optionalMember(out, "d", std::vector<std::string>{"NDI", "Dante"});
    out.endObject();
    EXPECT_EQ(out.text(), R"({"b":"x","d":["NDI","Dante"]})");
}

} // namespace
} // namespace qm
