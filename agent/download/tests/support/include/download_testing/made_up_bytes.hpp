// Bytes that do not compress and repeat nowhere within a few MiB, the same on every run: for
// images in the tests and bodies the artefact server makes up on the spot, so a piece spliced in
// the wrong place shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace download::testing {

inline std::string made_up_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
    }
    return bytes;
}

}  // namespace download::testing
