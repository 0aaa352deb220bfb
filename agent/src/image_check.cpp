/*
 * Computes a file's SHA-256 by reading it in blocks, as a job given to run_blocking so that the
 * awaiting coroutine does not read the disk itself.
 */
#include "image_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "blocking_call.hpp"

namespace agent {
namespace {

using HashResult = std::expected<download::Sha256Digest, std::string>;

HashResult hash_now(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    // The context frees itself on each return, while fd is a plain integer and has to be closed by
    // hand on both paths below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 16);
    while (true) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            // Copied before close, which may change errno.
            const std::string reason = std::strerror(errno);
            ::close(fd);
            return std::unexpected(fmt::format("cannot read {}: {}", path.string(), reason));
        }
        // Zero is the end of the file; an empty file gets here at once and yields the digest of no
        // bytes.
        if (count == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
    }
    ::close(fd);
    download::Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    return digest;
}

}  // namespace

boost::asio::awaitable<HashResult> hash_file(std::filesystem::path path) {
    // The job holds its own copy of the path.
    auto hash = [path]() { return hash_now(path); };
    HashResult result = co_await run_blocking<HashResult>(std::move(hash));
    co_return result;
}

}  // namespace agent
