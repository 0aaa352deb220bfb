// Reading a list answer: list metadata and the items, every item read by its type's reader.
#include "crd/resource_list.hpp"

#include <optional>
#include <string>
#include <tuple>

#include "jsonread/decode.hpp"
#include "resource_fields.hpp"

namespace crd {
namespace {

// The answer as it arrives. apiVersion and kind are taken only as a pair of strings; they are
// not checked, so a repeated one simply keeps its last value.
template <class T>
struct ListAnswer {
    std::optional<std::string> api_version;
    std::optional<std::string> kind;
    ListMeta metadata;
    std::vector<T> items;
};

}  // namespace
}  // namespace crd

template <class T>
struct jsonread::RecordSpec<crd::ListAnswer<T>> {
    using A = crd::ListAnswer<T>;
    static constexpr std::string_view name = "ResourceList";
    static constexpr bool object_form_only = true;
    static constexpr auto fields = std::tuple{
        field<&A::api_version, StringIfString>("apiVersion", Presence::Repeatable),
        field<&A::kind, StringIfString>("kind", Presence::Repeatable),
        field<&A::metadata>("metadata", Presence::Optional),
        field<&A::items, NullAsEmpty<T>>("items", Presence::Required),
    };
};

namespace crd {

template <class T>
std::expected<ResourceList<T>, jsonread::DecodeError> decode_list(std::string_view text) {
    auto answer = jsonread::decode_streaming(text, "items", &ListAnswer<T>::items);
    if (!answer) return std::unexpected(std::move(answer.error()));
    ResourceList<T> list;
    if (answer->api_version && answer->kind) {
        list.api_version = std::move(*answer->api_version);
        list.kind = std::move(*answer->kind);
    }
    list.metadata = std::move(answer->metadata);
    list.items = std::move(answer->items);
    return list;
}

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
