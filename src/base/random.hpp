// Random identifiers from the system's cryptographically secure random
// source (secureRandom). Safe from any thread.
#pragma once

#include <string>

namespace qm {

// A random (version 4) UUID in its 36-character text form.
std::string uuid4();

} // namespace qm
