// Text in the fixed-size fields of binary messages (Art-Net's names, sACN's
// source name): what a sender wrote, made safe to show. Pure.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace qm {

// The field's text up to its first NUL byte (all of it when it has none),
// with each byte that starts no valid UTF-8 sequence written as U+FFFD,
// ASCII control bytes dropped and white space trimmed at both ends.
std::string fieldText(std::span<const std::byte> field);

} // namespace qm
