// Base64 for the few places that carry bytes inside text: CA and client certificates in the
// kubeconfig, fault bodies given as base64, and the continue tokens of paged lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testcluster {

std::string base64_encode(std::string_view data);
// nullopt when `text` is not valid base64; whitespace inside is skipped.
std::optional<std::string> base64_decode(std::string_view text);

// Unpadded base64url, as continue tokens are written: it survives query strings whether or not a
// client escapes it.
std::string base64url_encode(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace testcluster
