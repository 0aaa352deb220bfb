// A NodeInstance list answer held as it arrived: the list owns the answer's body and one arena,
// and each item is a read-only view of the parts a run looks at (its names, its spec, its phase),
// whose texts point into the body, or into the arena where a text had to be unescaped. Reading it
// checks every item in full, exactly as the owning reader would, but keeps no text of its own, so
// a list of thousands of nodes costs a few allocations instead of a score per node.
//
// The views live as long as the list: items cannot be copied or moved out of it, and a list that
// is about to go away (a temporary) gives no items. Whoever needs a node beyond the list takes an
// owning value out with `owned`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crd/list_meta.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/resource_list.hpp"
#include "jsonread/decode_error.hpp"
#include "jsonread/tape.hpp"

namespace crd {

struct ListedObjectMeta {
    std::optional<std::string_view> name;
    std::optional<std::string_view> generate_name;
};

struct ListedNodeInstanceSpec {
    std::string_view hostname;
    std::string_view status;
    std::string_view upversion;
    std::string_view version;
    std::int32_t upcount = 0;
};

struct ListedNodeInstanceStatus {
    std::optional<std::string_view> phase;
};

// One item of a NodeInstanceList, reachable only through its list.
class ListedNodeInstance {
public:
    ListedObjectMeta metadata;
    ListedNodeInstanceSpec spec;
    std::optional<ListedNodeInstanceStatus> status;

    ListedNodeInstance() = default;
    ListedNodeInstance(const ListedNodeInstance&) = delete;
    ListedNodeInstance& operator=(const ListedNodeInstance&) = delete;
    // For the list's own storage; callers only ever see const items, which cannot be moved from.
    ListedNodeInstance(ListedNodeInstance&&) noexcept = default;
    ListedNodeInstance& operator=(ListedNodeInstance&&) noexcept = default;
};

// The name an item goes by: "name", else "generateName", else "".
std::string_view object_name(const ListedObjectMeta& metadata);

class NodeInstanceList {
public:
    // An empty list.
    NodeInstanceList() = default;

    // Reads a list answer as decode_list<NodeInstance> does: the same outcome, the same faults.
    // The list takes the body when it reads; on a fault the body stays with the caller.
    static std::expected<NodeInstanceList, jsonread::DecodeError> read(std::string& body);

    const std::string& api_version() const { return api_version_; }
    const std::string& kind() const { return kind_; }
    const ListMeta& metadata() const { return metadata_; }

    std::span<const ListedNodeInstance> items() const& { return items_; }
    // The items of a list about to be destroyed would point into freed memory.
    std::span<const ListedNodeInstance> items() const&& = delete;

    // The item at `index` as an owning value, read again from the body; none past the end.
    std::optional<NodeInstance> owned(std::size_t index) const;
    // The whole answer as owning values.
    ResourceList<NodeInstance> owned_list() const;

private:
    // Behind a pointer, so that the views into it stay where they are when the list moves.
    std::unique_ptr<std::string> body_;
    jsonread::TextStore unescaped_;
    std::vector<ListedNodeInstance> items_;
    std::string api_version_ = "v1";
    std::string kind_ = "List";
    ListMeta metadata_;
};

}  // namespace crd
