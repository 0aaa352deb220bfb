/*
 * Pins the exact text of the patch body that controller::mark_document builds from a state and a
 * version. Each row compares serialized text, not parsed values, so member order, spacing and the
 * zero upcount are all part of the check.
 */
#include "controller/dispatch.hpp"

#include <string>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace {

TEST(MarkDocumentTest, is_compact_json_with_status_upcount_upversion_in_that_order) {
    struct Row {
        const char* name;
        const char* state;
        const char* version;
        std::string json;
    };
    // An empty version still yields an upversion member, and quotes or a line break in it come out
    // as JSON escapes.
    const Row rows[] = {
        {"update", "updating", "8.2", R"({"spec":{"status":"updating","upcount":0,"upversion":"8.2"}})"},
        {"rollback", "rollback", "7.9", R"({"spec":{"status":"rollback","upcount":0,"upversion":"7.9"}})"},
        {"empty target", "updating", "", R"({"spec":{"status":"updating","upcount":0,"upversion":""}})"},
        {"target needing escapes", "updating", "v\"1\"\n", R"({"spec":{"status":"updating","upcount":0,"upversion":"v\"1\"\n"}})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(boost::json::serialize(controller::mark_document(row.state, row.version)), row.json);
    }
}

}  // namespace
