// The parameters of list, watch and patch requests. Every field is absent or off by default.
#pragma once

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

}  // namespace cluster
