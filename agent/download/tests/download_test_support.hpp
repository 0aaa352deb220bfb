// What the download's integration tests share: a private temporary folder, a deterministic image,
// its digest, and running download_image to its end on an I/O context of the test's own.
#pragma once

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/evp.h>

#include "download/image_download.hpp"

namespace download::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nodeos-download-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Bytes that repeat nowhere within a few MiB, so a piece spliced in the wrong place shows.
inline std::string make_image(std::size_t size) {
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

inline Sha256Digest sha256_of(const std::string& bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::expected<void, DownloadFailure> run_download(DownloadRequest request) {
    boost::asio::io_context io;
    std::optional<std::expected<void, DownloadFailure>> result;
    boost::asio::co_spawn(io, download_image(std::move(request)),
                          [&](std::exception_ptr failed, std::expected<void, DownloadFailure> outcome) {
                              if (failed) std::rethrow_exception(failed);
                              result = std::move(outcome);
                          });
    io.run();
    return std::move(*result);
}

}  // namespace download::testing
