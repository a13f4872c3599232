#include "base/durable_file.hpp"

#include "platform/platform.hpp"

namespace qm {

boost::system::error_code replaceFileDurably(const std::filesystem::path& target, std::string_view bytes,
                                             unsigned mode) {
    auto tmp = target;
    tmp += ".tmp";
    auto file = OutFile::create(tmp, mode);
    if (!file) return file.error();
    auto ec = file->write(bytes);
    if (!ec) ec = file->sync();
    if (const auto closed = file->close(); !ec) ec = closed;
    if (!ec) ec = replaceFile(tmp, target);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return ec;
    }
    syncFolder(target.parent_path());
    return {};
}

} // namespace qm
