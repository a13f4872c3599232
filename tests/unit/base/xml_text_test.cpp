#include "base/xml_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

TEST(XmlText, WellFormedWithARootOrNothing) {
    const struct {
        std::string xml;
        bool loads;
    } cases[] = {
        {"<root/>", true},
        {R"(<?xml version="1.0" encoding="UTF-8"?><root><a>1</a></root>)", true},
        {"<!-- a comment first --><root/>", true},
        {"", false},
        {"just text", false},
        {R"(<?xml version="1.0"?>)", false},
        {"<!-- only a comment -->", false},
        {"<root>", false},
        {"<root><a></root>", false},
        {"<root></toor>", false},
        {"<root a=1/>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        pugi::xml_document doc;
        EXPECT_EQ(loadXml(doc, c.xml), c.loads);
    }
}

// Character data with its entities read, CDATA sections as they are, and
// none of the text of nested elements.
TEST(XmlText, OwnTextAcrossEntitiesAndCdata) {
    const struct {
        std::string xml, want;
    } cases[] = {
        {"<n>plain</n>", "plain"},
        {"<n>a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;</n>", "a & b <c> \"d\" 'e'"},
        {"<n>caf&#233; &#x65E5;</n>", "caf\u00e9 \u65e5"},
        {"<n><![CDATA[<b>&amp;</b>]]></n>", "<b>&amp;</b>"},
        {"<n>one<![CDATA[ two ]]>three</n>", "one two three"},
        {"<n>before<i>nested</i>after</n>", "beforeafter"},
        {"<n><i>only nested</i></n>", ""},
        {"<n>  spaced  </n>", "  spaced  "},
        {"<n>\n  <i>x</i>\n</n>", ""},
        {"<n>&unknown;</n>", "&unknown;"},
        {"<n/>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        pugi::xml_document doc;
        ASSERT_TRUE(loadXml(doc, c.xml));
        EXPECT_EQ(ownText(doc.document_element()), c.want);
    }
}

// A document type's entities are never expanded: a "billion laughs" is read
// as the few bytes it is.
TEST(XmlText, EntityDeclarationsStayPlainText) {
    const std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)"
                             R"(<!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)"
                             R"(<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">]>)"
                             R"(<lolz>&lol3;</lolz>)";
    pugi::xml_document doc;
    ASSERT_TRUE(loadXml(doc, bomb));
    EXPECT_EQ(ownText(doc.document_element()), "&lol3;");
}

TEST(XmlText, ElementsByLocalNameWhateverTheirPrefix) {
    const struct {
        std::string name, want;
    } names[] = {{"u:device", "device"}, {"device", "device"}, {"a:b:c", "c"}, {":x", "x"}, {"x:", ""}, {"", ""}};
    for (const auto& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(localName(c.name), c.want);
    }

    pugi::xml_document doc;
    ASSERT_TRUE(loadXml(doc, R"(<s:Envelope xmlns:s="urn:s" xmlns:u="urn:u"><s:Body>)"
                             R"(<u:Answer><Name>first</Name><u:Name>second</u:Name><Model>M1</Model></u:Answer>)"
                             R"(</s:Body></s:Envelope>)"));
    const auto answer = childNamed(childNamed(doc.document_element(), "Body"), "Answer");
    ASSERT_TRUE(answer);
    EXPECT_EQ(childText(answer, "Name"), "first");
    EXPECT_EQ(childText(answer, "Model"), "M1");
    EXPECT_EQ(childText(answer, "Serial"), "");
    EXPECT_FALSE(childNamed(answer, "Envelope")) << "children only, not the element itself";
    EXPECT_FALSE(childNamed(doc.document_element(), "Answer")) << "children only, not deeper";
}

// The parser is not recursive, so nesting costs only memory: a document
// larger than any answer a reader takes in (the caller bounds the size),
// nested all the way down, loads and can be walked to its end.
TEST(XmlText, NestingAsDeepAsAnyBoundedReadLoads) {
    constexpr int depth = 150'000; // 1 MiB of "<e>" and "</e>"
    std::string xml;
    xml.reserve(depth * 7 + 8);
    for (int i = 0; i < depth; ++i) xml += "<e>";
    xml += "deep";
    for (int i = 0; i < depth; ++i) xml += "</e>";
    pugi::xml_document doc;
    ASSERT_TRUE(loadXml(doc, xml));
    auto node = doc.document_element();
    int levels = 1;
    for (auto next = childNamed(node, "e"); next; next = childNamed(node, "e")) {
        node = next;
        ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(ownText(node), "deep");
}

} // namespace
} // namespace qm
