/*
 * Converts between base64 text and raw bytes with OpenSSL; both directions first give the result
 * string room enough, then cut it to the length OpenSSL reports.
 */
#include <openssl/evp.h>

#include "client_settings.hpp"

namespace cluster::detail {

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> context(EVP_ENCODE_CTX_new(),
                                                                           &EVP_ENCODE_CTX_free);
    if (!context) return std::unexpected(std::string("out of memory"));
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int written = 0;
    int tail = 0;
    EVP_DecodeInit(context.get());
    auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
    // A negative update result is the failure, since 0 only marks the end of the data; the final
    // call rejects input that stops inside a group of four characters.
    if (EVP_DecodeUpdate(context.get(), out_bytes, &written, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(context.get(), out_bytes + written, &tail) != 1) {
        return std::unexpected(std::string("invalid base64 data"));
    }
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

std::string encode_base64(std::string_view bytes) {
    // The extra byte holds the NUL that EVP_EncodeBlock writes but does not count: 5 input bytes
    // take 9 here, and the resize leaves 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace cluster::detail
