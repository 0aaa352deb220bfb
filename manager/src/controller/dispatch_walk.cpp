/*
 * Decides what a dispatch does at one listed node, and replays that decision over a whole snapshot
 * without sending anything. walk_step keeps no state: its caller carries the count and raises it
 * after a mark, as preview_walk does here.
 */
#include "controller/dispatch_walk.hpp"

namespace controller {

WalkStep walk_step(std::string_view status, std::string_view upversion, std::string_view osversion,
                   std::int32_t handled_count, std::int32_t max_handle_num) {
    if (status != crd::state_idle) return WalkStep::NotIdle;
    // Tested before the version, so once the limit is used up even an idle node already at the
    // target ends the walk.
    if (handled_count >= max_handle_num) return WalkStep::LimitReached;
    if (upversion == osversion) return WalkStep::AtTarget;
    return WalkStep::Mark;
}

WalkPreview preview_walk(const std::vector<crd::NodeInstance>& nodes, std::string_view osversion,
                         std::int32_t max_handle_num) {
    WalkPreview preview;
    std::int32_t handled_count = 0;
    for (const crd::NodeInstance& node : nodes) {
        switch (walk_step(node.spec.status, node.spec.upversion, osversion, handled_count, max_handle_num)) {
            case WalkStep::NotIdle:
                continue;
            case WalkStep::LimitReached:
                // Stays empty when the list runs out first.
                preview.stopped_at = crd::object_name(node.metadata);
                return preview;
            case WalkStep::AtTarget:
                preview.passed_over.push_back(crd::object_name(node.metadata));
                continue;
            case WalkStep::Mark:
                preview.marked.push_back(crd::object_name(node.metadata));
                ++handled_count;
                continue;
        }
    }
    return preview;
}

}  // namespace controller
