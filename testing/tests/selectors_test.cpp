/*
 * Checks label and field selectors in two steps: text is parsed into a selector or an error, and a
 * parsed selector is then matched against a label map or a name and namespace. A selector has to
 * be checked for success before it is matched. The tests share no state and can run in any order.
 */
#include "selectors.hpp"

#include <gtest/gtest.h>

namespace testcluster {
namespace {

struct LabelRow {
    const char* name;
    const char* selector;
    bool matches;  // against {app=web, tier=front}
};

TEST(LabelSelector, matches_equality_set_and_existence_terms) {
    const LabelMap labels{{"app", "web"}, {"tier", "front"}};
    // A missing key satisfies the negative terms (!=, notin and !key) but fails a plain existence
    // term. A comma inside parentheses separates values, while one outside separates terms.
    const LabelRow rows[] = {
        {"empty selects all", "", true},
        {"equals", "app=web", true},
        {"double equals", "app==web", true},
        {"equals other value", "app=db", false},
        {"not equals", "app!=db", true},
        {"not equals on missing key", "zone!=a", true},
        {"in", "tier in (back, front)", true},
        {"in without match", "tier in (back)", false},
        {"notin", "tier notin (back)", true},
        {"notin on missing key", "zone notin (a)", true},
        {"exists", "app", true},
        {"exists missing", "zone", false},
        {"not exists", "!zone", true},
        {"not exists present", "!app", false},
        {"all terms must hold", "app=web,tier=back", false},
        {"spaces around terms", " app = web , tier ", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto selector = LabelSelector::parse(row.selector);
        ASSERT_TRUE(selector.has_value()) << selector.error();
        EXPECT_EQ(selector->matches(labels), row.matches);
    }
}

TEST(LabelSelector, refuses_malformed_terms) {
    // In order: an empty key, a set operator without parentheses, two words with no operator
    // between them, and a space inside a value.
    for (const char* text : {"=web", "tier in back", "a b", "app=we b"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(LabelSelector::parse(text).has_value());
    }
}

TEST(FieldSelector, matches_name_and_namespace) {
    // No label check is passed here, and parsing then accepts metadata.name and metadata.namespace
    // but refuses spec.status, as the next test shows. Both terms must hold, so each of the two
    // failing calls breaks exactly one.
    auto selector = FieldSelector::parse("metadata.name=web,metadata.namespace!=kube-system");
    ASSERT_TRUE(selector.has_value());
    EXPECT_TRUE(selector->matches("web", "prod"));
    EXPECT_FALSE(selector->matches("web", "kube-system"));
    EXPECT_FALSE(selector->matches("db", "prod"));
    auto double_equals = FieldSelector::parse("metadata.namespace==prod");
    ASSERT_TRUE(double_equals.has_value());
    EXPECT_TRUE(double_equals->matches("x", "prod"));
}

TEST(FieldSelector, refuses_unknown_fields_and_terms_without_operator) {
    EXPECT_FALSE(FieldSelector::parse("spec.status=idle").has_value());
    EXPECT_FALSE(FieldSelector::parse("metadata.name").has_value());
}

}  // namespace
}  // namespace testcluster
