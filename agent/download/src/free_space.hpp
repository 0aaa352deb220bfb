// The room left on the file system of a folder, for the unprivileged (what a write can really
// use), and byte counts written as people read them in messages.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace download::detail {

std::expected<std::uint64_t, std::string> free_bytes(const std::filesystem::path& folder);

// "512 bytes", "1.5 KiB", "16.0 GiB": one decimal from KiB on.
std::string size_text(std::uint64_t bytes);

}  // namespace download::detail
