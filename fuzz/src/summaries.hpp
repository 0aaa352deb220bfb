// One text for each result a reader can give, so that two readings can be compared whole and
// searched for secrets: the debug texts of the values, the debug form of a failure.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "crd/error_status.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "crd/resource_event.hpp"
#include "crd/resource_list.hpp"
#include "jsonread/debug_text.hpp"
#include "jsonread/decode_error.hpp"

namespace fuzz {

// These overloads must stand before the templates below. The argument types live in other
// namespaces, so a call inside a template finds only the functions of this namespace that are
// already declared there.
inline std::string summary(const crd::NodeOS& object) { return crd::debug_text(object); }
inline std::string summary(const crd::NodeInstance& object) { return crd::debug_text(object); }
inline std::string summary(const crd::ErrorStatus& status) { return crd::debug_text(status); }

template <class T>
std::string summary(const crd::ResourceList<T>& list) {
    // An absent remaining count is written as -1, so it reads the same as a count of -1.
    std::string out = "List { api_version: " + jsonread::debug_quote(list.api_version) +
                      ", kind: " + jsonread::debug_quote(list.kind) +
                      ", continue: " + jsonread::debug_string(list.metadata.continue_token) +
                      ", remaining: " + std::to_string(list.metadata.remaining_item_count.value_or(-1)) +
                      ", resource_version: " + jsonread::debug_string(list.metadata.resource_version) +
                      ", self_link: " + jsonread::debug_string(list.metadata.self_link) + ", items: [";
    // Every item is followed by a separator, the last one too, which does no harm in a text that
    // is only compared and searched.
    for (const auto& item : list.items) out += summary(item) + ", ";
    return out + "] }";
}

template <class T>
std::string summary(const crd::ResourceEvent<T>& event) {
    // A local struct cannot have member templates, so each kind of event has its own overload, and
    // std::visit does not compile if a kind has none that fits.
    struct Show {
        std::string operator()(const crd::Added<T>& added) const { return "Added(" + summary(added.object) + ")"; }
        std::string operator()(const crd::Modified<T>& modified) const {
            return "Modified(" + summary(modified.object) + ")";
        }
        std::string operator()(const crd::Deleted<T>& deleted) const {
            return "Deleted(" + summary(deleted.object) + ")";
        }
        // A bookmark holds no object of type T, so its version and annotations are written out
        // here.
        std::string operator()(const crd::Bookmark& bookmark) const {
            std::string out = "Bookmark(" + jsonread::debug_quote(bookmark.resource_version);
            for (const auto& [key, value] : bookmark.annotations) {
                out += ", " + jsonread::debug_quote(key) + ": " + jsonread::debug_quote(value);
            }
            return out + ")";
        }
        std::string operator()(const crd::ErrorEvent& error) const { return "Error(" + summary(error.status) + ")"; }
    };
    return std::visit(Show{}, event);
}

// Comes last because it calls the overloads above for whatever a reader returns.
template <class T>
std::string summary(const std::expected<T, jsonread::DecodeError>& result) {
    // The prefix keeps a success and a failure apart even if their debug texts were equal.
    return result ? "ok " + summary(*result) : "failed " + result.error().debug();
}

}  // namespace fuzz
