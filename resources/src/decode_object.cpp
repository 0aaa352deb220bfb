// The by-type entry to the resource readers.
#include "crd/decode_object.hpp"

#include "jsonread/decode.hpp"
#include "resource_fields.hpp"

namespace crd {

template <class T>
std::expected<T, jsonread::DecodeError> decode_object(std::string_view text) {
    return jsonread::decode<T>(text);
}

// The template body is defined only in this source file, so a further resource type needs its own
// instantiation here, or calls from other files fail to link.
template std::expected<NodeOS, jsonread::DecodeError> decode_object<NodeOS>(std::string_view);
template std::expected<NodeInstance, jsonread::DecodeError> decode_object<NodeInstance>(
    std::string_view);

}  // namespace crd
