// The continue tokens of paged lists, in the form the real server writes them: unpadded base64url
// of {"v":"meta.k8s.io/v1","rv":REVISION,"start":KEY}, where KEY is the next key to read. A revision
// of -1 (handed out with the 410 for a compacted token) continues from the current state. Decoding
// failures carry the server's own texts, so a client sees the same 400 messages as in a cluster.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace testcluster {

struct ContinueToken {
    std::int64_t resource_version = 0;  // -1: read the current state
    std::string namespace_name;         // the last key the previous page held
    std::string name;
};

std::string encode_continue_token(const ContinueToken& token);

// The failure text starts "continue key is not valid: ", as the server's own decoder words it.
std::expected<ContinueToken, std::string> decode_continue_token(std::string_view text);

}  // namespace testcluster
