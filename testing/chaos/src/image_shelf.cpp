#include "image_shelf.hpp"

#include "download_testing/test_pki.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <stdexcept>

namespace chaos {

namespace {

constexpr std::size_t image_size = 256 * 1024;

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
}

// Bytes that do not repeat, so that a resumed transfer joined at the wrong place shows in the hash.
std::string image_bytes(std::mt19937& random) {
    std::string bytes(image_size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

std::size_t draw(std::mt19937& random, std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

}  // namespace

ImageShelf::ImageShelf(std::uint32_t seed) : random_(seed ^ 0x1a6e5u) {
    const auto& pki = download::testing::TestPki::shared();
    download::testing::ArtefactServerOptions options;
    options.certificate_pem = pki.server.certificate;
    options.key_pem = pki.server.key;
    options.client_ca_pem = pki.ca.certificate;
    auto started = download::testing::ArtefactServer::start(std::move(options));
    if (!started) throw std::runtime_error("the artefact server did not start: " + started.error());
    server_ = std::move(*started);
}

ImageShelf::~ImageShelf() = default;

ImageSource ImageShelf::publish(const std::string& version) {
    Published image{fmt::format("/images/nodeos-{}.img", version), image_bytes(random_), draw(random_, 1, 2), {}};
    const std::string checksum = sha256_hex(image.bytes);
    std::string corrupted = image.bytes;
    corrupted[draw(random_, 0, image_size - 1)] ^= 0x5a;
    {
        std::lock_guard lock(published_guard_);
        server_->serve_bytes(image.path, std::move(corrupted));
        server_->cut_once_after(image.path, draw(random_, 1024, image_size - 1024));
        published_.push_back(image);
    }
    const auto& pki = download::testing::TestPki::shared();
    return ImageSource{server_->url(image.path), checksum, pki.ca.certificate, pki.client.certificate, pki.client.key};
}

std::size_t ImageShelf::requests_for(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server_->requests())
        if (request.target == path) ++count;
    return count;
}

void ImageShelf::repair_when_due() {
    std::lock_guard lock(published_guard_);
    for (Published& image : published_) {
        if (image.corrupted_seen) continue;
        const std::size_t asked = requests_for(image.path);
        if (asked < image.corrupted_until) continue;
        server_->serve_bytes(image.path, image.bytes);
        image.corrupted_seen = asked;
    }
}

ImageFaultCounts ImageShelf::counts() const {
    std::lock_guard lock(published_guard_);
    ImageFaultCounts counts;
    for (const Published& image : published_) {
        const std::size_t asked = requests_for(image.path);
        if (asked > 0) ++counts.cut_answers;
        counts.corrupted_answers += image.corrupted_seen.value_or(asked);
    }
    return counts;
}

}  // namespace chaos
