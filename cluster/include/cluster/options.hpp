// The parameters of list, watch and patch requests, and the bounds of a client on the answers it
// keeps. Every request field is absent or off by default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace cluster {

enum class VersionMatch { NotOlderThan, Exact };

struct ListOptions {
    std::optional<std::string> field_selector;
    std::optional<std::string> label_selector;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> continue_token;
    std::optional<std::string> resource_version;
    std::optional<VersionMatch> version_match;
};

struct WatchOptions {
    std::optional<std::uint32_t> timeout_seconds;  // 290 is sent when absent
    std::optional<std::string> field_selector;
    std::optional<std::string> label_selector;
    bool bookmarks = false;
    bool send_initial_events = false;
};

enum class FieldValidation { Strict, Warn, Ignore };

struct PatchOptions {
    bool dry_run = false;
    bool force = false;
    std::optional<std::string> field_manager;
    std::optional<FieldValidation> field_validation;
};

enum class PatchKind { Apply, Json, Merge, StrategicMerge };

// How much of an answer a client holds in memory. The defaults are the operator's; the node agent,
// whose pod has a small memory limit, sets tighter ones.
struct ClientLimits {
    // A whole answer (a list, a patch, any request sent as it is): past it the request fails.
    std::uint64_t body_bytes = std::uint64_t{1} << 30;
    // One line (one event) of a watch: past it the watch ends with a TooLarge error, having held
    // no more than the bound and one piece of the stream. None: no bound.
    std::optional<std::size_t> watch_line_bytes;
};

}  // namespace cluster
