// Checking an image already on disk against its SHA-256 before it is handed to the installer: the
// file may have been left by an earlier attempt or may have changed while the agent was down.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "download/image_download.hpp"

namespace agent {

// Hashes the file on a thread of its own; an error when it cannot be read.
boost::asio::awaitable<std::expected<download::Sha256Digest, std::string>> hash_file(std::filesystem::path path);

}  // namespace agent
