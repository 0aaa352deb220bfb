// The standard Kubernetes list metadata (ListMeta).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace crd {

struct ListMeta {
    std::optional<std::string> continue_token;        // "continue"
    std::optional<std::int64_t> remaining_item_count;  // "remainingItemCount"
    std::optional<std::string> resource_version;      // "resourceVersion"
    std::optional<std::string> self_link;             // "selfLink"
};

}  // namespace crd
