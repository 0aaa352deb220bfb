/*
 * Asks the operating system for the room left under a folder, and scales byte counts to short
 * text; neither function keeps state.
 */
#include "free_space.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include <sys/statvfs.h>

#include <fmt/format.h>

namespace download::detail {

std::expected<std::uint64_t, std::string> free_bytes(const std::filesystem::path& folder) {
    // statvfs fails on an empty path, so an empty folder is taken as the current one.
    const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
    struct statvfs facts {};
    if (::statvfs(where.c_str(), &facts) != 0) {
        return std::unexpected(fmt::format("cannot learn the free space of {}: {}", where.string(),
                                           std::error_code(errno, std::system_category()).message()));
    }
    // f_bavail counts blocks of f_frsize bytes. Both are widened first so that the product is
    // formed in 64 bits.
    return static_cast<std::uint64_t>(facts.f_bavail) * static_cast<std::uint64_t>(facts.f_frsize);
}

std::string size_text(std::uint64_t bytes) {
    static constexpr std::array<const char*, 6> units = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // 17179869184 bytes start as 16777216 KiB, then become 16384 MiB and 16.0 GiB. The bound on
    // `unit` keeps the index inside the table.
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace download::detail
