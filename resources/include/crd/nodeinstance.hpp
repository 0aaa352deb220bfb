// NodeInstance: one node in the operator's bookkeeping; listed, counted and merge-patched.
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

// State words, compared byte for byte.
inline constexpr std::string_view state_idle = "idle";
inline constexpr std::string_view state_updating = "updating";
inline constexpr std::string_view state_rollback = "rollback";

struct NodeInstanceSpec {
    std::string hostname;
    // The state word (state_idle, state_updating or state_rollback), not to be confused with
    // NodeInstance::status, which carries the agent's phase.
    std::string status;
    // The version the node was marked for; it can differ from `version` on an idle node, which
    // then counts as failed against that target.
    std::string upversion;
    std::string version;
    std::int32_t upcount = 0;
};

struct NodeInstanceStatus {
    std::optional<std::string> phase;
};

struct NodeInstance {
    ObjectMeta metadata;
    NodeInstanceSpec spec;
    // The phase can be missing at two levels, here and inside the status, so check both before
    // reading it.
    std::optional<NodeInstanceStatus> status;

    static const ResourceIdentity identity;
};

std::expected<NodeInstance, jsonread::DecodeError> decode_nodeinstance(std::string_view text);

std::string debug_text(const NodeInstance& object);

}  // namespace crd
