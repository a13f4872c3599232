#include "platform/data_dir.hpp"

#include "platform/platform.hpp"

namespace qm {

std::filesystem::path dataDir() {
    auto base = userConfigDir();
    if (base.empty()) base = tempDir();
    return base / "Tarrowin Quillmap";
}

} // namespace qm
