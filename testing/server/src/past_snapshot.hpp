// Reading the store as it stood at an older revision, as etcd serves a read at a revision: the
// later pages of a paged list and a list at an exact resourceVersion see one consistent state, not
// objects changed between the pages. The store keeps only current objects and a window of changes,
// so the older state is the current one with the later changes undone.
#pragma once

#include "object_store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace testcluster {

// Objects of `resource` (in `ns`, or all) after the key `start_after`, as they stood at `version`,
// with that version; nullopt when the changes since then are compacted away.
std::optional<ListSnapshot> snapshot_at(const ObjectStore& store, Resource resource,
                                        const std::optional<std::string>& ns,
                                        const std::optional<std::pair<std::string, std::string>>& start_after,
                                        std::uint64_t version);

}  // namespace testcluster
