/*
 * Encodes and decodes whole strings in memory through OpenSSL's EVP calls. The URL-safe pair has
 * no codec of its own: it swaps two characters, drops or restores the padding, and otherwise
 * relies on the standard pair. Input that cannot be decoded comes back as nullopt.
 */
#include "base64.hpp"

#include <openssl/evp.h>

#include <memory>

namespace testcluster {

std::string base64_encode(std::string_view data) {
    // Rounds up to whole groups of three: 5 bytes give 4 * (7 / 3) = 8 characters. The closing NUL
    // that EVP_EncodeBlock adds lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(3 * (text.size() / 4) + 3, '\0');
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> context(EVP_ENCODE_CTX_new(), &EVP_ENCODE_CTX_free);
    EVP_DecodeInit(context.get());
    int written = 0;
    int final_written = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    // EVP_DecodeUpdate returns 0 once it has seen the end of the data, so only a negative result
    // is a failure here.
    bool ok = EVP_DecodeUpdate(context.get(), bytes, &written, reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size())) >= 0 &&
              EVP_DecodeFinal(context.get(), bytes + written, &final_written) == 1;
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

std::string base64url_encode(std::string_view data) {
    std::string out = base64_encode(data);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // One character beyond a multiple of four carries six bits, too few for a byte.
    if (text.empty() || text.size() % 4 == 1) return std::nullopt;
    std::string padded(text);
    for (char& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
    // Six characters gain two '=', eight gain none.
    padded.append((4 - padded.size() % 4) % 4, '=');
    return base64_decode(padded);
}

}  // namespace testcluster
