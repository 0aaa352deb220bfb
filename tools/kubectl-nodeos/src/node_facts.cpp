/*
 * Derives facts about one NodeInstance from its spec, status and metadata, keeping no state.
 * Marked, failed and phase are left to the shared contract's functions, while the time of the last
 * state change is worked out here from the managedFields entries.
 */
#include "node_facts.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "time_text.hpp"

namespace kubectl_nodeos {
namespace {

// Whether a managedFields entry's fieldsV1 claims spec.status: {"f:spec":{"f:status":{},...}}.
bool owns_state_word(std::string_view fields_v1) {
    // Fields that do not parse count as not owning the state word, so one odd entry cannot spoil
    // the search.
    boost::system::error_code failure;
    const boost::json::value fields = boost::json::parse(fields_v1, failure);
    if (failure || !fields.is_object()) return false;
    const auto* spec = fields.get_object().if_contains("f:spec");
    return spec && spec->is_object() && spec->get_object().contains("f:status");
}

}  // namespace

bool is_marked(const crd::NodeInstance& node) { return crd::is_marked(node.spec.status); }

std::string_view phase_of(const crd::NodeInstance& node) { return crd::standing_of(node).phase; }

bool has_failed(const crd::NodeInstance& node, std::string_view target) {
    return crd::is_failed(crd::standing_of(node), target);
}

// Meant for a node for which has_failed holds with the same target; that is not tested again here,
// and the idle text relies on it when it gives `target` as the node's upversion.
std::string failure_text(const crd::NodeInstance& node, std::string_view target) {
    const std::string_view phase = phase_of(node);
    if (node.spec.status != crd::state_idle) {
        return fmt::format("marked \"{}\", phase \"{}\"", node.spec.status, phase);
    }
    std::string text = fmt::format("idle with upversion {} but version {}, which the operator never moves again",
                                   target, node.spec.version);
    if (!phase.empty()) text += fmt::format(", phase \"{}\"", phase);
    return text;
}

std::optional<std::chrono::sys_seconds> last_state_change(const crd::ObjectMeta& metadata) {
    std::optional<std::chrono::sys_seconds> latest;
    if (metadata.managed_fields) {
        for (const crd::ManagedFieldsEntry& entry : *metadata.managed_fields) {
            if (!entry.time || !entry.fields_v1 || !owns_state_word(*entry.fields_v1)) continue;
            const auto time = parse_timestamp(*entry.time);
            // The entries are not taken to be in time order: of 10:00 and 09:00 the first is kept,
            // wherever it stands. A time that does not parse is passed over.
            if (time && (!latest || *time > *latest)) latest = time;
        }
    }
    if (latest) return latest;
    return metadata.creation_timestamp ? parse_timestamp(*metadata.creation_timestamp) : std::nullopt;
}

}  // namespace kubectl_nodeos
