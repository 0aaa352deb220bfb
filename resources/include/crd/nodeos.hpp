// NodeOS: the administrator's request for one operating-system operation in a namespace.
// Read-only for the operator; the clientkey value never appears in any text it produces.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crd/identity.hpp"
#include "crd/object_meta.hpp"
#include "jsonread/decode_error.hpp"

namespace crd {

struct NodeOSSpec {
    std::string opstype;
    std::string osversion;
    std::int32_t concurrent = 0;
    std::string downloadurl;
    std::string checksum;
    std::string cacert;
    std::string clientcert;
    std::string clientkey;
};

struct NodeOSStatus {
    std::optional<std::string> phase;
};

struct NodeOS {
    ObjectMeta metadata;
    NodeOSSpec spec;
    std::optional<NodeOSStatus> status;

    static const ResourceIdentity identity;
};

// Reads one NodeOS from JSON text (a whole document holding one value).
std::expected<NodeOS, jsonread::DecodeError> decode_nodeos(std::string_view text);

// NodeOS { metadata: ..., spec: NodeOSSpec { ..., clientkey: <redacted> }, status: None }
std::string debug_text(const NodeOS& object);

}  // namespace crd
