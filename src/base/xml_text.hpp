// Reading XML that devices send (UPnP descriptions, SOAP answers) by one set
// of rules: well-formed or nothing, no document type processing, elements
// found by their local name whatever their prefix, and an element's text as
// its own character data.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace qm {

// Parses `xml` into `doc`. False when the text is not well-formed XML or has
// no root element. Entity declarations are never expanded, so entity bombs
// stay plain text; the parser is not recursive, so deep nesting costs only
// memory, which the caller bounds by the size it reads.
bool loadXml(pugi::xml_document& doc, std::string_view xml);

// "u:device" -> "device".
std::string_view localName(std::string_view name);

// The first child element with that local name; an empty node when none.
pugi::xml_node childNamed(pugi::xml_node parent, std::string_view name);

// The element's own character data (text and CDATA sections), without the
// text of elements nested in it.
std::string ownText(pugi::xml_node node);

// ownText of childNamed.
std::string childText(pugi::xml_node parent, std::string_view name);

} // namespace qm
