#include "base/xml_text.hpp"

namespace qm {

bool loadXml(pugi::xml_document& doc, std::string_view xml) {
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto)) return false;
    return static_cast<bool>(doc.document_element());
}

std::string_view localName(std::string_view name) {
    auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node childNamed(pugi::xml_node parent, std::string_view name) {
    for (auto c : parent.children()) {
        if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
    }
    return {};
}

std::string ownText(pugi::xml_node node) {
    std::string out;
    for (auto c : node.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    }
    return out;
}

std::string childText(pugi::xml_node parent, std::string_view name) { return ownText(childNamed(parent, name)); }

} // namespace qm
