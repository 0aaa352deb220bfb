// A list answer as it arrives, and its field table: private to the library's list readers.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "crd/list_meta.hpp"
#include "jsonread/record.hpp"
#include "resource_fields.hpp"

namespace crd {

// The answer as it arrives. apiVersion and kind are taken only as a pair of strings; they are
// not checked, so a repeated one simply keeps its last value.
template <class T>
struct ListAnswer {
    std::optional<std::string> api_version;
    std::optional<std::string> kind;
    ListMeta metadata;
    std::vector<T> items;
};

// The answer's apiVersion and kind, taken only when both are there.
template <class T>
void take_list_type(ListAnswer<T>& answer, std::string& api_version_out, std::string& kind_out) {
    if (!answer.api_version || !answer.kind) return;
    api_version_out = std::move(*answer.api_version);
    kind_out = std::move(*answer.kind);
}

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

