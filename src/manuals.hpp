// The data folder, where the instance file and the manuals library live.
#pragma once

#include <filesystem>

namespace qm {

// "Tarrowin Quillmap" inside the per-user configuration folder, or inside the
// temporary folder when the system names none. Computed afresh on each call;
// not created.
std::filesystem::path dataDir();

} // namespace qm
