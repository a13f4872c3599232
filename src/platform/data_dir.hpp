// Where the program keeps its files: the library, the site memory, the
// instance record.
#pragma once

#include <filesystem>

namespace qm {

// "Tarrowin Quillmap" inside the per-user configuration folder, or inside the
// temporary folder when the system names none. Computed afresh on each call;
// not created.
std::filesystem::path dataDir();

} // namespace qm
