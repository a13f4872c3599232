#include "manuals.hpp"

#include "platform.hpp"

#include <filesystem>

namespace qm {

std::string dataDir() {
    auto base = userConfigDir();
    if (base.empty()) base = tempDir();
    return (std::filesystem::path(base) / "Tarrowin Quillmap").string();
}

} // namespace qm
