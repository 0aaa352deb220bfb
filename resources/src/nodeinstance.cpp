// NodeInstance: identity, reader and debug text.
#include "crd/nodeinstance.hpp"

#include "crd/decode_object.hpp"
#include "jsonread/debug_text.hpp"
#include "resource_fields.hpp"

namespace crd {

// collection_path puts api_version and plural into the request path as they stand, so for a
// namespace "edge" the path ends in namespaces/edge/nodeinstances. Changing either one changes the
// address asked.
const ResourceIdentity NodeInstance::identity{
    .kind = "NodeInstance",
    .group = api_group,
    .version = "v1",
    .api_version = api_version,
    .plural = "nodeinstances",
    .scope = Scope::Namespaced,
};

std::expected<NodeInstance, jsonread::DecodeError> decode_nodeinstance(std::string_view text) {
    return decode_object<NodeInstance>(text);
}

std::string debug_text(const NodeInstance& object) { return jsonread::debug_string(object); }

}  // namespace crd
