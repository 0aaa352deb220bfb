// The walk of a dispatch over a listed namespace: at each listed node, whether it is passed by
// (not idle), ends the walk (the limit is reached), is passed over (already at the target), or
// is marked. The operator's dispatch takes these steps between its patches; the plan preview
// takes them over a snapshot as if every patch succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crd/nodeinstance.hpp"

namespace controller {

enum class WalkStep {
    NotIdle,      // never marked, nothing logged
    LimitReached, // the walk ends here
    AtTarget,     // its upversion is already the target: passed over, the limit not used
    Mark,
};

// The limit is tested only when an idle node is reached, so a limit of zero or less marks nothing.
WalkStep walk_step(std::string_view status, std::string_view upversion, std::string_view osversion,
                   std::int32_t handled_count, std::int32_t max_handle_num);

struct WalkPreview {
    std::vector<std::string> marked;             // names, in the order the patches would go out
    std::vector<std::string> passed_over;        // idle nodes already at the target
    std::optional<std::string> stopped_at;       // the idle node at which the limit ended the walk
};

// The walk over `nodes` in list order, every patch assumed to succeed.
WalkPreview preview_walk(const std::vector<crd::NodeInstance>& nodes, std::string_view osversion,
                         std::int32_t max_handle_num);

}  // namespace controller
