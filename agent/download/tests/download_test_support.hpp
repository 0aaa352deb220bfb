// What the download's integration tests share: a private temporary folder, a deterministic image
// (made_up_bytes), its digest, and running download_image to its end on an I/O context of the test's own.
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
#include "download_testing/made_up_bytes.hpp"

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
