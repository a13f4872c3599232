#include "base/json_read.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm {
namespace {

namespace json = boost::json;

// Exactly one JSON value, as RFC 8259 writes it, with only the bytes of
// invalid UTF-8 let through.
TEST(ReadJsonLeniently, OneValueOrNothing) {
    const struct {
        std::string text;
        std::optional<std::string> value; // as serialized; nothing when refused
    } cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {" \t\r\n[1,2] \n", "[1,2]"},
        {R"("text")", R"("text")"},
        {"null", "null"},
        {"-0.5e2", "-5E1"},
        {R"({"name":"caf\u00e9"})", "{\"name\":\"caf\u00e9\"}"},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {R"({"a":1} {"b":2})", std::nullopt},
        {R"({"a":1}x)", std::nullopt},
        {R"({"a":1)", std::nullopt},
        {R"({"a":1,})", std::nullopt},
        {"[1,2,]", std::nullopt},
        {"// note\n{}", std::nullopt},
        {R"({'a':1})", std::nullopt},
        {R"({"a":NaN})", std::nullopt},
        {R"({"a":01})", std::nullopt},
        {"{\"a\":\"tab\there\"}", std::nullopt},
        {R"({"a":"\q"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = readJsonLeniently(c.text);
        ASSERT_EQ(v.has_value(), c.value.has_value());
        if (v) {
            EXPECT_EQ(json::serialize(*v), *c.value);
        }
    }
}

// A name that an older program wrote from a device's broken bytes still reads,
// byte for byte, and the reading goes on past it.
TEST(ReadJsonLeniently, KeepsInvalidUtf8AsRead) {
    const std::string text = "{\"name\":\"Cam\xff\xfe\xc3(\",\"ip\":\"10.0.0.7\"}";
    const auto v = readJsonLeniently(text);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->is_object());
    EXPECT_EQ(std::string(v->as_object().at("name").as_string()), "Cam\xff\xfe\xc3(");
    EXPECT_EQ(std::string(v->as_object().at("ip").as_string()), "10.0.0.7");
}

TEST(ReadText, SetsOnlyFromAString) {
    const auto o = json::parse(R"({"s":"x","empty":"","n":1,"nul":null,"o":{"s":"inner"},"a":["y"]})").as_object();
    const struct {
        const char* key;
        std::string want;
    } cases[] = {
        {"s", "x"},         {"empty", ""},     {"n", "before"}, {"nul", "before"},
        {"o", "before"},    {"a", "before"},   {"S", "before"}, {"missing", "before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::string into = "before";
        readText(o, c.key, into);
        EXPECT_EQ(into, c.want);
    }
}

} // namespace
} // namespace qm
