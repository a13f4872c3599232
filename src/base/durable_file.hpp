// A file replaced whole and durably: written beside, flushed, renamed over
// and the rename flushed, so a crash or a power cut leaves the old content
// or the new one, never a mix and never half a file.
#pragma once

#include <boost/system/error_code.hpp>

#include <filesystem>
#include <string_view>

namespace qm {

// Writes `bytes` to `target` followed by ".tmp" (mode as OutFile::create),
// syncs it, renames it over `target` and syncs the folder. On failure the
// temporary file is removed and `target` is as it was. Blocks on the disk:
// call it off the event loop. Two calls for one target must not overlap.
boost::system::error_code replaceFileDurably(const std::filesystem::path& target, std::string_view bytes,
                                             unsigned mode);

} // namespace qm
