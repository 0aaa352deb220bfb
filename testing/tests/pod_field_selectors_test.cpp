// The field selectors of the built-in kinds: which labels each accepts, and what a pod or node
// offers to select on.
#include "pod_field_selectors.hpp"
#include "selectors.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace testcluster {
namespace {

namespace json = boost::json;

// nominatedNodeName is present but empty, and podIPs holds an address; the rows below rely on
// both.
const json::value pod = json::parse(R"({"metadata":{"name":"web-1","namespace":"prod"},
    "spec":{"nodeName":"node-1","restartPolicy":"Always","schedulerName":"default-scheduler",
            "serviceAccountName":"default","hostNetwork":true},
    "status":{"phase":"Running","podIP":"10.0.0.9","podIPs":[{"ip":"10.0.0.9"}],"nominatedNodeName":""}})");

// The parser is the same for each kind tested here; the check passed in decides which labels it
// accepts. A refused selector comes back as the error text.
std::expected<FieldSelector, std::string> pod_selector(std::string_view text) {
    return FieldSelector::parse(text, field_label_check(Resource::Pod));
}

TEST(PodFieldSelector, selects_on_every_field_the_real_server_offers) {
    FieldSet fields = selectable_fields(Resource::Pod, pod);
    struct Case {
        const char* selector;
        bool matches;
    };
    // Terms joined by a comma must all hold, so the right name with namespace dev does not match.
    // Values are compared as text, which is how the boolean hostNetwork equals "true". An empty
    // right-hand side matches an empty field, as with nominatedNodeName.
    const Case cases[] = {
        {"spec.nodeName=node-1", true},
        {"spec.nodeName==node-1", true},
        {"spec.nodeName!=node-1", false},
        {"spec.host=node-1", true},  // the old alias
        {"metadata.name=web-1,metadata.namespace=prod", true},
        {"metadata.name=web-1,metadata.namespace=dev", false},
        {"spec.restartPolicy=Always", true},
        {"spec.schedulerName=default-scheduler", true},
        {"spec.serviceAccountName=default", true},
        {"spec.hostNetwork=true", true},
        {"status.phase=Running", true},
        {"status.phase!=Pending", true},
        {"status.podIP=10.0.0.9", true},
        {"status.nominatedNodeName=", true},
        {"status.podIPs=", true},  // accepted, never filled in
        {"status.podIPs=10.0.0.9", false},
        {"", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.selector);
        auto selector = pod_selector(row.selector);
        // The assertion leaves the whole test, so rows after a selector that fails to parse are
        // not run; a wrong match result lets the loop go on.
        ASSERT_TRUE(selector.has_value()) << selector.error();
        EXPECT_EQ(selector->matches(fields), row.matches);
    }
}

TEST(PodFieldSelector, refuses_other_labels_with_the_real_text) {
    // The first term is valid, so the error has to name the label of the second.
    auto refused = pod_selector("spec.nodeName=a,spec.containers=x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "field label not supported: spec.containers");
    // A missing operator is a syntax error with its own text. It quotes the whole selector and
    // then the term at fault, which are the same here because there is only one term.
    auto no_operator = pod_selector("spec.nodeName");
    ASSERT_FALSE(no_operator.has_value());
    EXPECT_EQ(no_operator.error(), "invalid selector: 'spec.nodeName'; can't understand 'spec.nodeName'");
}

TEST(NodeFieldSelector, takes_metadata_name_and_spec_unschedulable_only) {
    const json::value cordoned = json::parse(R"({"metadata":{"name":"n1"},"spec":{"unschedulable":true}})");
    // This node has no unschedulable field at all. It must still be selectable as "false", which
    // the two-term selector below checks.
    const json::value open = json::parse(R"({"metadata":{"name":"n2"},"spec":{}})");
    auto check = field_label_check(Resource::Node);
    auto unschedulable = FieldSelector::parse("spec.unschedulable=true", check);
    ASSERT_TRUE(unschedulable.has_value());
    EXPECT_TRUE(unschedulable->matches(selectable_fields(Resource::Node, cordoned)));
    EXPECT_FALSE(unschedulable->matches(selectable_fields(Resource::Node, open)));
    auto schedulable = FieldSelector::parse("spec.unschedulable=false,metadata.name=n2", check);
    ASSERT_TRUE(schedulable.has_value());
    EXPECT_TRUE(schedulable->matches(selectable_fields(Resource::Node, open)));
    // Nodes have no namespace, so a label that pods accept is refused here.
    auto ns = FieldSelector::parse("metadata.namespace=x", check);
    ASSERT_FALSE(ns.has_value());
    EXPECT_EQ(ns.error(), "field label not supported: metadata.namespace");
}

TEST(BudgetFieldSelector, takes_the_metadata_fields_of_every_other_kind) {
    auto check = field_label_check(Resource::PodDisruptionBudget);
    EXPECT_TRUE(FieldSelector::parse("metadata.name=a,metadata.namespace=b", check).has_value());
    // The refusal for this kind is worded differently from that for pods and nodes: it lists the
    // labels that would have been accepted.
    auto refused = FieldSelector::parse("spec.minAvailable=1", check);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), R"("spec.minAvailable" is not a known field selector: only "metadata.name", "metadata.namespace")");
}

}  // namespace
}  // namespace testcluster
