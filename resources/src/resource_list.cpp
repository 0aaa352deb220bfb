// Reading a list answer: list metadata and the items, every item read by its type's reader.
#include "crd/resource_list.hpp"

#include "jsonread/decode.hpp"
#include "list_answer.hpp"

namespace crd {

// The result starts with the defaults "v1" and "List", and take_list_type replaces them only as a
// pair. An answer that has kind but no apiVersion thus keeps both defaults.
template <class T>
std::expected<ResourceList<T>, jsonread::DecodeError> decode_list(std::string_view text) {
    auto answer = jsonread::decode_streaming(text, "items", &ListAnswer<T>::items);
    if (!answer) return std::unexpected(std::move(answer.error()));
    ResourceList<T> list;
    take_list_type(*answer, list.api_version, list.kind);
    list.metadata = std::move(answer->metadata);
    list.items = std::move(answer->items);
    return list;
}

// Passes the same key and the same member as decode_list. The two have to stay alike, or a text
// could pass the check and then fail to decode.
template <class T>
std::expected<void, jsonread::DecodeError> check_list(std::string_view text) {
    return jsonread::check_streaming(text, "items", &ListAnswer<T>::items);
}

template std::expected<void, jsonread::DecodeError> check_list<NodeOS>(std::string_view);
template std::expected<void, jsonread::DecodeError> check_list<NodeInstance>(std::string_view);
template std::expected<ResourceList<NodeOS>, jsonread::DecodeError> decode_list<NodeOS>(
    std::string_view);
template std::expected<ResourceList<NodeInstance>, jsonread::DecodeError>
decode_list<NodeInstance>(std::string_view);

}  // namespace crd
