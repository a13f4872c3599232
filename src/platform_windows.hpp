// Windows-only helpers.
#pragma once

#include <boost/process/child.hpp>
#include <boost/process/windows.hpp>

#include <utility>

namespace qm {

// Starts a console child with a hidden window and the creation flag
// CREATE_NO_WINDOW (0x08000000), so no console window flashes up.
template <typename... Args>
boost::process::child hideWindow(Args&&... args) {
    return boost::process::child(std::forward<Args>(args)..., boost::process::windows::hide,
                                 boost::process::windows::create_no_window);
}

} // namespace qm
