// The page and images of the web folder, compiled into the program.
#pragma once

#include <string_view>

namespace qm {

extern const std::string_view web_index_html;
extern const std::string_view web_logo_png;
extern const std::string_view web_favicon_png;

} // namespace qm
