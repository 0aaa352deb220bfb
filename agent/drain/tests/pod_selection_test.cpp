/*
 * Checks which pods of a node a drain evicts, leaves in place or refuses to touch. Pods are
 * written as JSON and pass through the real reader, so read_pod and role_of are tested together;
 * select_pods then sorts them into groups by role. The owner constants differ in one detail each,
 * and that detail decides the role.
 */
#include "pod_selection.hpp"

#include <gtest/gtest.h>

#include "json_view.hpp"

namespace drain::detail {
namespace {

// A pod as the API server lists it, with the parts the selection looks at.
std::string pod_json(std::string_view name, std::string_view owner, std::string_view phase, bool mirror = false,
                     bool terminating = false) {
    std::string metadata = R"("name":")" + std::string(name) + R"(","namespace":"prod","uid":"uid-)" +
                           std::string(name) + R"(")";
    if (!owner.empty()) metadata += R"(,"ownerReferences":[)" + std::string(owner) + "]";
    if (mirror) metadata += R"(,"annotations":{"kubernetes.io/config.mirror":"abc"})";
    if (terminating) metadata += R"(,"deletionTimestamp":"2026-01-01T00:00:00Z")";
    // Every pod carries an emptyDir volume, so the rows also show that local scratch data does not
    // keep a pod from being evicted.
    return R"({"metadata":{)" + metadata + R"(},"spec":{"nodeName":"n1","volumes":[{"name":"scratch","emptyDir":{}}]},)" +
           R"("status":{"phase":")" + std::string(phase) + R"("}})";
}

constexpr std::string_view replica_set =
    R"({"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-5d4","uid":"r1","controller":true})";
constexpr std::string_view daemon_set =
    R"({"apiVersion":"apps/v1","kind":"DaemonSet","name":"agent","uid":"d1","controller":true})";
// Differs from daemon_set in its API group: the kind alone must not mark a pod as a DaemonSet's.
constexpr std::string_view custom_daemon_set =
    R"({"apiVersion":"example.com/v1","kind":"DaemonSet","name":"agent","uid":"d2","controller":true})";
// Has no "controller" field; an owner counts as the controller only when it says so.
constexpr std::string_view owner_not_controller =
    R"({"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-5d4","uid":"r1"})";
constexpr std::string_view node_owner = R"({"apiVersion":"v1","kind":"Node","name":"n1","uid":"n","controller":true})";

// A failed EXPECT does not stop the function, so callers must pass JSON that both steps accept.
PodFacts pod(const std::string& json) {
    auto parsed = parse_json(json);
    EXPECT_TRUE(parsed.has_value());
    auto facts = read_pod(*parsed);
    EXPECT_TRUE(facts.has_value()) << (facts ? "" : facts.error());
    return *facts;
}

TEST(PodSelection, roles_follow_the_controller_the_phase_and_the_mirror_annotation) {
    struct Row {
        const char* name;
        std::string json;
        PodRole role;
    };
    // Order of precedence matters. A finished phase outweighs the owner: a Succeeded DaemonSet pod
    // and a Failed bare pod are both evicted. The mirror annotation outweighs the owner too, so a
    // static pod stays whether it names its Node as controller or nothing at all.
    const Row rows[] = {
        {"replicated pod with emptyDir is evicted", pod_json("web", replica_set, "Running"), PodRole::Evict},
        {"terminating pod is evicted and waited for", pod_json("web", replica_set, "Running", false, true), PodRole::Evict},
        {"DaemonSet pod stays", pod_json("ds", daemon_set, "Running"), PodRole::DaemonSetPod},
        {"finished DaemonSet pod is evicted", pod_json("ds", daemon_set, "Succeeded"), PodRole::Evict},
        {"a custom resource named DaemonSet is a controller like any other", pod_json("ds", custom_daemon_set, "Running"),
         PodRole::Evict},
        {"mirror pod stays", pod_json("static", node_owner, "Running", true), PodRole::MirrorPod},
        {"mirror pod without owner stays", pod_json("static", "", "Running", true), PodRole::MirrorPod},
        {"pod without owner is unmanaged", pod_json("bare", "", "Running"), PodRole::Unmanaged},
        {"owner that is not the controller leaves it unmanaged", pod_json("bare", owner_not_controller, "Pending"),
         PodRole::Unmanaged},
        {"finished pod without owner is evicted", pod_json("job", "", "Failed"), PodRole::Evict},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(role_of(pod(row.json)), row.role);
    }
}

TEST(PodSelection, unmanaged_pods_are_refused_by_name_unless_allowed) {
    const std::vector<PodFacts> pods{pod(pod_json("a", "", "Running")), pod(pod_json("web", replica_set, "Running")),
                                     pod(pod_json("ds", daemon_set, "Running")), pod(pod_json("b", "", "Running"))};

    // The groups are filled even when unmanaged pods are present: web is still listed for
    // eviction. The caller therefore has to look at unmanaged before it evicts.
    auto refused = select_pods(pods, false);
    EXPECT_EQ(pod_keys(refused.evict), (std::vector<std::string>{"prod/web"}));
    EXPECT_EQ(pod_keys(refused.left), (std::vector<std::string>{"prod/ds"}));
    EXPECT_EQ(unmanaged_refusal(refused.unmanaged),
              "cannot evict pods that declare no controller (use --evict-unmanaged): prod/a, prod/b");

    // Allowed unmanaged pods join the evict group in their place in the input, giving a, web, b
    // and not web first; ds stays out either way.
    auto allowed = select_pods(pods, true);
    EXPECT_EQ(pod_keys(allowed.evict), (std::vector<std::string>{"prod/a", "prod/web", "prod/b"}));
}

}  // namespace
}  // namespace drain::detail
