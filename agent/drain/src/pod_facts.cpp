/*
 * Turns JSON answers from the API server into PodFacts. The readers that take a body parse it
 * first and then go through the read_pod overload for a JSON value, so a lone pod and a pod in a
 * page meet the same rule: namespace and name are required. One bad pod fails its whole page, so
 * the caller never works from a list with a pod left out.
 */
#include "pod_facts.hpp"

#include "json_view.hpp"

namespace drain::detail {

namespace json = boost::json;

namespace {

constexpr std::string_view mirror_annotation = "kubernetes.io/config.mirror";

std::optional<ControllerRef> controller_of(const json::value& pod) {
    const auto* owners = value_at(pod, {"metadata", "ownerReferences"});
    if (owners == nullptr || !owners->is_array()) return std::nullopt;
    for (const auto& owner : owners->get_array()) {
        // Owners not marked as controller are passed over, so a pod with only such owners counts
        // as having none.
        if (true_at(owner, {"controller"})) {
            return ControllerRef{text_at(owner, {"apiVersion"}), text_at(owner, {"kind"}), text_at(owner, {"name"})};
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<PodFacts, std::string> read_pod(const json::value& pod) {
    // Only the presence of the mirror annotation counts, not its value.
    PodFacts facts{
        .ns = text_at(pod, {"metadata", "namespace"}),
        .name = text_at(pod, {"metadata", "name"}),
        .uid = text_at(pod, {"metadata", "uid"}),
        .phase = text_at(pod, {"status", "phase"}),
        .terminating = !text_at(pod, {"metadata", "deletionTimestamp"}).empty(),
        .mirror = value_at(pod, {"metadata", "annotations", mirror_annotation}) != nullptr,
        .controller = controller_of(pod),
    };
    if (facts.ns.empty() || facts.name.empty()) {
        return std::unexpected(std::string("a pod without metadata.namespace or metadata.name"));
    }
    return facts;
}

std::expected<PodFacts, std::string> read_pod(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return std::unexpected(parsed.error());
    return read_pod(*parsed);
}

std::expected<PodPage, std::string> read_pod_page(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return std::unexpected(parsed.error());
    const auto* items = value_at(*parsed, {"items"});
    // A null list is an empty page, but a missing one is an error, so a wrong answer can't pass
    // for a node without pods.
    if (items == nullptr || !(items->is_array() || items->is_null())) {
        return std::unexpected(std::string("the pod list has no items"));
    }
    PodPage page;
    page.continue_token = text_at(*parsed, {"metadata", "continue"});
    if (items->is_null()) return page;
    for (const auto& item : items->get_array()) {
        auto pod = read_pod(item);
        if (!pod) return std::unexpected("the pod list holds " + pod.error());
        page.pods.push_back(std::move(*pod));
    }
    return page;
}

}  // namespace drain::detail
