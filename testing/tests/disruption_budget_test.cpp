// The arithmetic of PodDisruptionBudgets and the selectors and patches of the drain kinds, without
// a server.
#include "core_resources.hpp"
#include "disruption_budget.hpp"
#include "label_selector_json.hpp"
#include "strategic_merge_patch.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace testcluster {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The functions under test that depend on time take it as an argument, so this fixed instant makes
// expiry and transition times repeatable. It is a whole number of seconds, with no fraction to
// lose when a time is written as text and read back.
const WallClock::time_point now = WallClock::from_time_t(1'800'000'000);

// Names the pods p0, p1 and so on, each ready and not terminating. Tests rely on both the order
// and the names: they flip flags by index and refer to the same pods by name in the disrupted map.
std::vector<BudgetPod> ready_pods(int count) {
    std::vector<BudgetPod> pods;
    for (int i = 0; i < count; ++i) pods.push_back(BudgetPod{"p" + std::to_string(i), true, false});
    return pods;
}

// Runs compute_budget at the fixed time for tests that expect it to succeed. A failure is recorded
// with EXPECT, since the fatal ASSERT macros need a function returning void; the caller then goes
// on with default counts. Tests of a failing computation call compute_budget directly.
BudgetCounts counts(std::string_view spec, const std::vector<BudgetPod>& pods, const DisruptedPods& disrupted = {}) {
    auto computed = compute_budget(json::parse(spec).as_object(), pods, disrupted, now);
    EXPECT_TRUE(computed.has_value()) << (computed ? "" : computed.error());
    return computed.value_or(BudgetCounts{});
}

TEST(ScaledValue, takes_integers_and_percentages_rounded_as_asked) {
    EXPECT_EQ(scaled_value(json::value(3), 10, true).value(), 3);
    // Half of 3 is 1.5, so the last argument decides: true rounds up to 2, false rounds down to 1.
    EXPECT_EQ(scaled_value(json::value("50%"), 3, true).value(), 2);
    EXPECT_EQ(scaled_value(json::value("50%"), 3, false).value(), 1);
    EXPECT_EQ(scaled_value(json::value("100%"), 7, true).value(), 7);
    EXPECT_EQ(scaled_value(json::value("0%"), 7, true).value(), 0);
    // A string without a percent sign is an error with this exact text, while a percent sign after
    // something that is no number must fail too.
    EXPECT_EQ(scaled_value(json::value("half"), 3, true).error(),
              "invalid value for IntOrString: invalid type: string is not a percentage");
    EXPECT_FALSE(scaled_value(json::value("x%"), 3, true).has_value());
}

TEST(Budget, min_available_as_an_integer) {
    // Allowed disruptions are the healthy pods less the desired ones: 3 - 2 = 1.
    BudgetCounts c = counts(R"({"minAvailable":2})", ready_pods(3));
    EXPECT_EQ(c.expected_pods, 3);
    EXPECT_EQ(c.desired_healthy, 2);
    EXPECT_EQ(c.current_healthy, 3);
    EXPECT_EQ(c.disruptions_allowed, 1);
}

TEST(Budget, min_available_as_a_percentage_rounds_up) {
    // 50% of 3 pods is 1.5, rounded up to 2 that must stay healthy, which leaves 3 - 2 = 1 to
    // disrupt.
    BudgetCounts c = counts(R"({"minAvailable":"50%"})", ready_pods(3));
    EXPECT_EQ(c.desired_healthy, 2);
    EXPECT_EQ(c.disruptions_allowed, 1);
}

TEST(Budget, max_unavailable_rounds_the_unavailable_part_up_and_never_goes_below_zero) {
    // The rounding applies to the unavailable part: 1.5 becomes 2, so 3 - 2 = 1 pod must stay.
    // Rounding the healthy part up instead would give 2.
    EXPECT_EQ(counts(R"({"maxUnavailable":"50%"})", ready_pods(3)).desired_healthy, 1);
    EXPECT_EQ(counts(R"({"maxUnavailable":1})", ready_pods(3)).disruptions_allowed, 1);
    // 3 - 5 would be -2. The desired count stops at 0, so the allowed disruptions stay at the 3
    // healthy pods and do not become 5.
    BudgetCounts over = counts(R"({"maxUnavailable":5})", ready_pods(3));
    EXPECT_EQ(over.desired_healthy, 0);
    EXPECT_EQ(over.disruptions_allowed, 3);
}

TEST(Budget, max_unavailable_wins_when_both_are_set_as_the_controller_reads_it_first) {
    // maxUnavailable gives 3 - 1 = 2, where minAvailable would give 3, so the result shows which
    // field was used.
    EXPECT_EQ(counts(R"({"maxUnavailable":1,"minAvailable":3})", ready_pods(3)).desired_healthy, 2);
}

TEST(Budget, neither_set_or_no_pods_allows_nothing) {
    // Without either field nothing may be disrupted, although all three pods are healthy.
    EXPECT_EQ(counts("{}", ready_pods(3)).disruptions_allowed, 0);
    BudgetCounts none = counts(R"({"minAvailable":0})", {});
    EXPECT_EQ(none.expected_pods, 0);
    EXPECT_EQ(none.disruptions_allowed, 0);
}

TEST(Budget, only_ready_pods_not_terminating_are_healthy) {
    // p0 is not ready and p1 is terminating, which leaves p2 and p3 healthy: 2 - 1 = 1 disruption.
    // Both unhealthy pods still count as expected.
    std::vector<BudgetPod> pods = ready_pods(4);
    pods[0].ready = false;
    pods[1].terminating = true;
    BudgetCounts c = counts(R"({"minAvailable":1})", pods);
    EXPECT_EQ(c.expected_pods, 4);  // the matching pods stand for the controllers' scale
    EXPECT_EQ(c.current_healthy, 2);
    EXPECT_EQ(c.disruptions_allowed, 1);
}

TEST(Budget, a_recent_eviction_is_not_healthy_and_an_old_one_is_forgotten) {
    // Three fates of an entry: p0 is recent and stays, p1 is older than the timeout and counts as
    // healthy again, and the third names no existing pod and is dropped. Healthy are therefore p1
    // and p2.
    DisruptedPods disrupted{{"p0", now - 30s}, {"p1", now - 3min}, {"gone", now - 10s}};
    BudgetCounts c = counts(R"({"minAvailable":1})", ready_pods(3), disrupted);
    EXPECT_EQ(c.current_healthy, 2);  // p0 is expected to go
    ASSERT_EQ(c.disrupted_pods.size(), 1u);
    EXPECT_TRUE(c.disrupted_pods.contains("p0"));
    // The optional must be checked with ASSERT before it is dereferenced below. The recheck falls
    // due when p0's entry expires, since the counts can change then without any change to a pod.
    ASSERT_TRUE(c.recheck.has_value());
    EXPECT_EQ(*c.recheck, now - 30s + disrupted_pod_timeout);
}

TEST(Budget, a_terminating_pod_leaves_disrupted_pods) {
    std::vector<BudgetPod> pods = ready_pods(2);
    pods[0].terminating = true;
    // The entry is brand new, so it is the terminating flag that removes it and not its age. With
    // no entry left there is nothing to wait for, hence no recheck.
    BudgetCounts c = counts(R"({"minAvailable":1})", pods, DisruptedPods{{"p0", now}});
    EXPECT_TRUE(c.disrupted_pods.empty());
    EXPECT_FALSE(c.recheck.has_value());
}

TEST(Budget, a_percentage_that_does_not_parse_fails) {
    // Called directly because counts() would report the expected error as a test failure.
    auto failed = compute_budget(json::parse(R"({"minAvailable":"half"})").as_object(), ready_pods(1), {}, now);
    EXPECT_FALSE(failed.has_value());
}

TEST(BudgetStatus, carries_the_counts_and_the_condition) {
    BudgetCounts c = counts(R"({"minAvailable":2})", ready_pods(3));
    // The null value stands for a budget without an earlier status, so the condition is built from
    // nothing. The 4 is the generation that both the status and its condition must report as
    // observed.
    json::value status = budget_status(c, json::value(), 4, now);
    EXPECT_EQ(status.at("disruptionsAllowed").as_int64(), 1);
    EXPECT_EQ(status.at("observedGeneration").as_int64(), 4);
    // An empty map is left out of the status and not written as an empty object.
    EXPECT_FALSE(status.as_object().contains("disruptedPods"));
    const json::value& condition = status.at("conditions").at(0);
    EXPECT_EQ(condition.at("type").as_string(), "DisruptionAllowed");
    EXPECT_EQ(condition.at("status").as_string(), "True");
    EXPECT_EQ(condition.at("reason").as_string(), "SufficientPods");
    EXPECT_EQ(condition.at("message").as_string(), "");
    EXPECT_EQ(condition.at("observedGeneration").as_int64(), 4);
    EXPECT_EQ(condition.at("lastTransitionTime").as_string(), rfc3339(now));
}

TEST(BudgetStatus, the_transition_time_moves_only_with_the_status) {
    json::array conditions;
    set_status_condition(conditions, "DisruptionAllowed", "True", "SufficientPods", "", 1, now);
    // The status is still True an hour later, so the transition time stays while
    // observedGeneration moves on to 2.
    set_status_condition(conditions, "DisruptionAllowed", "True", "SufficientPods", "", 2, now + 1h);
    EXPECT_EQ(conditions.at(0).at("lastTransitionTime").as_string(), rfc3339(now));
    EXPECT_EQ(conditions.at(0).at("observedGeneration").as_int64(), 2);
    // Going from True to False moves the time. The size check below shows that all three calls
    // updated one entry, found by its type, and did not append.
    set_status_condition(conditions, "DisruptionAllowed", "False", "InsufficientPods", "", 2, now + 2h);
    EXPECT_EQ(conditions.at(0).at("lastTransitionTime").as_string(), rfc3339(now + 2h));
    EXPECT_EQ(conditions.size(), 1u);
}

TEST(BudgetStatus, a_failed_sync_allows_nothing) {
    // The earlier status allowed 3 disruptions. A failed sync must overwrite that with 0, or
    // evictions could go on against counts that no longer hold.
    json::value status = failed_budget_status(json::parse(R"({"disruptionsAllowed":3,"observedGeneration":1})"), "boom", now);
    EXPECT_EQ(status.at("disruptionsAllowed").as_int64(), 0);
    EXPECT_EQ(status.at("conditions").at(0).at("reason").as_string(), "SyncFailed");
    EXPECT_EQ(status.at("conditions").at(0).at("message").as_string(), "boom");
}

TEST(DisruptedPods, round_trip_through_json) {
    DisruptedPods pods{{"a", now}};
    // The writer returns only the map while the reader expects the whole status, so the map is
    // wrapped under its key first.
    json::value status = json::object{{"disruptedPods", disrupted_pods_json(pods)}};
    EXPECT_EQ(disrupted_pods_of(status), pods);
}

TEST(ObjectLabelSelector, null_matches_nothing_and_empty_everything) {
    LabelMap labels{{"app", "web"}};
    json::value empty = json::object{};
    // A null pointer, for a selector that is not there, and a JSON null both match nothing. An
    // empty object matches everything, even a pod without labels.
    EXPECT_FALSE(ObjectLabelSelector::from_json(nullptr)->matches(labels));
    json::value null;
    EXPECT_FALSE(ObjectLabelSelector::from_json(&null)->matches(labels));
    EXPECT_TRUE(ObjectLabelSelector::from_json(&empty)->matches(labels));
    EXPECT_TRUE(ObjectLabelSelector::from_json(&empty)->matches({}));
}

TEST(ObjectLabelSelector, match_labels_and_expressions_all_hold) {
    json::value selector = json::parse(R"({"matchLabels":{"app":"web"},"matchExpressions":[
        {"key":"tier","operator":"In","values":["front","back"]},
        {"key":"zone","operator":"NotIn","values":["a"]},
        {"key":"team","operator":"Exists"},
        {"key":"canary","operator":"DoesNotExist"}]})");
    auto parsed = ObjectLabelSelector::from_json(&selector);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // The pod has no zone label, and NotIn holds for a missing key. Each refusal below breaks one
    // requirement: team missing, zone a, canary present, and the wrong app.
    EXPECT_TRUE(parsed->matches({{"app", "web"}, {"tier", "front"}, {"team", "x"}}));
    EXPECT_FALSE(parsed->matches({{"app", "web"}, {"tier", "front"}}));
    EXPECT_FALSE(parsed->matches({{"app", "web"}, {"tier", "front"}, {"team", "x"}, {"zone", "a"}}));
    EXPECT_FALSE(parsed->matches({{"app", "web"}, {"tier", "front"}, {"team", "x"}, {"canary", "1"}}));
    EXPECT_FALSE(parsed->matches({{"app", "db"}, {"tier", "front"}, {"team", "x"}}));
}

TEST(ObjectLabelSelector, an_invalid_one_does_not_parse) {
    // In order: an unknown operator, In without values, Exists with values, and a label value that
    // is not a string. Each must be refused as a whole, not read as a selector with fewer
    // requirements.
    for (const char* text : {R"({"matchExpressions":[{"key":"a","operator":"Near"}]})",
                             R"({"matchExpressions":[{"key":"a","operator":"In"}]})",
                             R"({"matchExpressions":[{"key":"a","operator":"Exists","values":["x"]}]})",
                             R"({"matchLabels":{"a":1}})"}) {
        // Adds the selector's text to a failure, which would otherwise not tell the loop's cases
        // apart.
        SCOPED_TRACE(text);
        json::value selector = json::parse(text);
        EXPECT_FALSE(ObjectLabelSelector::from_json(&selector).has_value());
    }
}

// Folds result and error into one string so that a test needs a single comparison. The serialized
// text is compared exactly, so the order of keys matters too.
std::string patched(std::string_view target, std::string_view patch) {
    auto result = strategic_merge_patch(json::parse(target), json::parse(patch));
    return result ? json::serialize(*result) : "error: " + result.error();
}

TEST(StrategicMergePatch, is_a_merge_patch_for_plain_fields) {
    EXPECT_EQ(patched(R"({"spec":{}})", R"({"spec":{"unschedulable":true}})"), R"({"spec":{"unschedulable":true}})");
    // A null removes the key but leaves its parent, here an empty spec. In the labels below, a is
    // removed, b is untouched and c is added.
    EXPECT_EQ(patched(R"({"spec":{"unschedulable":true}})", R"({"spec":{"unschedulable":null}})"), R"({"spec":{}})");
    EXPECT_EQ(patched(R"({"metadata":{"labels":{"a":"1","b":"2"}}})", R"({"metadata":{"labels":{"a":null,"c":"3"}}})"),
              R"({"metadata":{"labels":{"b":"2","c":"3"}}})");
    // The taints list is replaced as a whole, unlike the status conditions in the next test.
    EXPECT_EQ(patched(R"({"spec":{"taints":[{"key":"a"}]}})", R"({"spec":{"taints":[{"key":"b"}]}})"),
              R"({"spec":{"taints":[{"key":"b"}]}})");
}

TEST(StrategicMergePatch, merges_status_conditions_by_type) {
    // Ready is changed in place, X survives although the patch gives no new value for it, and New
    // is appended. The $setElementOrder directive must not end up in the stored object.
    EXPECT_EQ(patched(R"({"status":{"conditions":[{"type":"Ready","status":"True"},{"type":"X","status":"False"}]}})",
                      R"({"status":{"$setElementOrder/conditions":[{"type":"Ready"},{"type":"X"}],)"
                      R"("conditions":[{"type":"Ready","status":"False"},{"type":"New","status":"True"}]}})"),
              R"({"status":{"conditions":[{"type":"Ready","status":"False"},{"type":"X","status":"False"},)"
              R"({"type":"New","status":"True"}]}})");
}

TEST(StrategicMergePatch, refuses_directives_it_does_not_apply) {
    // An unsupported directive fails the patch and is not stored as a plain field. The condition
    // below has no type, the key that entries are merged by, so it cannot be matched.
    EXPECT_TRUE(patched("{}", R"({"spec":{"$retainKeys":["a"]}})").starts_with("error: "));
    EXPECT_TRUE(patched("{}", R"({"status":{"conditions":[{"status":"True"}]}})").starts_with("error: "));
}

TEST(PodQosClass, follows_the_containers_resources) {
    auto qos = [](std::string_view containers) {
        return pod_qos_class(json::parse(std::string(R"({"spec":{"containers":)") + std::string(containers) + "}}"));
    };
    EXPECT_EQ(qos(R"([{"name":"a"}])"), "BestEffort");
    EXPECT_EQ(qos(R"([{"name":"a","resources":{"requests":{"cpu":"1"}}}])"), "Burstable");
    // Limits without requests are enough for Guaranteed, as a missing request counts as equal to
    // its limit. Below, a cpu request of 500m under a limit of 1 breaks that equality and gives
    // Burstable.
    EXPECT_EQ(qos(R"([{"name":"a","resources":{"limits":{"cpu":"1","memory":"1Gi"}}}])"), "Guaranteed");
    EXPECT_EQ(qos(R"([{"name":"a","resources":{"limits":{"cpu":"1","memory":"1Gi"},"requests":{"cpu":"500m"}}}])"),
              "Burstable");
}

TEST(NodeRules, unschedulable_false_is_left_out) {
    // Only the false flag disappears; podCIDR beside it must stay. normalize_builtin edits the
    // value in place.
    json::value node = json::parse(R"({"spec":{"unschedulable":false,"podCIDR":"10.0.0.0/24"}})");
    normalize_builtin(Resource::Node, node);
    EXPECT_EQ(json::serialize(node), R"({"spec":{"podCIDR":"10.0.0.0/24"}})");
}

}  // namespace
}  // namespace testcluster
