/*
 * Builds references from NodeOS objects, renders them as text for logs and hashes them for the
 * loop's unordered containers. The hash must read only fields that equality compares, or equal
 * references could land in different buckets.
 */
#include "nodeos_ref.hpp"

#include <functional>

#include <fmt/format.h>

#include "jsonread/debug_text.hpp"

namespace controller_loop {

// An object without a name gets an empty one, while an absent namespace, version or uid stays
// absent.
NodeOSRef NodeOSRef::of(const crd::NodeOS& object) {
    const crd::ObjectMeta& meta = object.metadata;
    return NodeOSRef{meta.name.value_or(std::string()), meta.namespace_name, meta.resource_version, meta.uid};
}

std::string NodeOSRef::display() const {
    std::string text = fmt::format("NodeOS.v1.{}/{}", crd::api_group, name);
    if (namespace_name) text += "." + *namespace_name;
    return text;
}

std::string NodeOSRef::debug() const {
    return fmt::format("NodeOSRef {{ name: {}, namespace: {}, resource_version: {}, uid: {} }}",
                       jsonread::debug_quote(name), jsonread::debug_string(namespace_name),
                       jsonread::debug_string(resource_version), jsonread::debug_string(uid));
}

std::size_t NodeOSRefHash::operator()(const NodeOSRef& ref) const {
    const std::size_t name_hash = std::hash<std::string>{}(ref.name);
    // Keeps a reference without a namespace apart from one in the namespace "".
    const std::size_t namespace_hash =
        ref.namespace_name ? std::hash<std::string>{}(*ref.namespace_name) : std::size_t{0x9e3779b97f4a7c15ULL};
    // The shifts make the mix depend on order: a plain XOR would give 0 for every object whose
    // name equals its namespace.
    return name_hash ^ (namespace_hash + 0x9e3779b97f4a7c15ULL + (name_hash << 6) + (name_hash >> 2));
}

}  // namespace controller_loop
