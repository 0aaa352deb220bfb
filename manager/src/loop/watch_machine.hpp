// WatchMachine: the list-then-watch state machine of the NodeOS objects, without any I/O. It
// tells its driver what to ask the API server next, takes the answers back, keeps the
// ObjectCache up to date and hands out the objects that must be reconciled and the failures that
// must be yielded. A failure is followed by a back-off, which is the driver's job.
//
//   Relist -> Paging (page by page) -> Listed (resume point) -> Watching (one stream)
//
// A closed stream goes back to Listed, so a new watch starts at once without a list; an expired
// resume point (ERROR 410, or a watch refused with 410) goes back to Relist.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "object_cache.hpp"
#include "watch_failure.hpp"
#include "watch_source.hpp"

namespace controller_loop {

struct SendList {
    std::optional<std::string> continue_token;
};
struct OpenWatch {
    std::string resource_version;
};
struct ReadEvent {};
using WatchCommand = std::variant<SendList, OpenWatch, ReadEvent>;

struct WatchStep {
    // Objects handed out: each one is a reconcile request with reason "object updated".
    std::vector<SharedNodeOS> requests;
    std::optional<WatchFailure> failure;
    bool list_completed = false;
};

class WatchMachine {
public:
    enum class Phase { Relist, Paging, Listed, Watching };

    explicit WatchMachine(ObjectCache& cache) : cache_(cache) {}

    // What to do next; leaving Relist empties the list buffer for a new full list.
    WatchCommand next_command();

    WatchStep on_list_page(std::expected<NodeOSList, ClusterFailure> page);
    WatchStep on_watch_opened(std::expected<void, ClusterFailure> opened);
    // An event or failure item of the open stream, or none when the stream has ended.
    WatchStep on_stream_item(std::optional<StreamItem> item);

    Phase phase() const { return phase_; }

private:
    WatchStep on_event(NodeOSEvent event);
    WatchStep store_object(crd::NodeOS object);
    WatchStep fail(WatchFailure failure, Phase next);

    ObjectCache& cache_;
    Phase phase_ = Phase::Relist;
    std::optional<std::string> continue_token_;
    std::string resume_version_;
};

}  // namespace controller_loop
