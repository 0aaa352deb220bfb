/*
 * Checks that client key values are blanked out in the text itself, so the spacing around a value
 * stays as it was and input that is cut off or not JSON is handled too.
 */
#include "redact.hpp"

#include <gtest/gtest.h>

namespace cluster::detail {
namespace {

TEST(Redact, hides_every_clientkey_value_and_nothing_else) {
    struct Row {
        std::string name, input, expected;
    } rows[] = {
        {"string value", R"({"clientkey":"SECRET","cacert":"c"})", R"({"clientkey":"<redacted>","cacert":"c"})"},
        {"spaces and escapes", R"({"clientkey" :  "SE\"CRET", "x":1})", R"({"clientkey" :  "<redacted>", "x":1})"},
        {"key spelt with escapes", R"({"client\u006bey":"SECRET"})", R"({"client\u006bey":"<redacted>"})"},
        {"every object of a list",
         R"({"items":[{"spec":{"clientkey":"K1"}},{"spec":{"clientkey":"K2"}}]})",
         R"({"items":[{"spec":{"clientkey":"<redacted>"}},{"spec":{"clientkey":"<redacted>"}}]})"},
        {"non-string values", R"({"clientkey":{"a":"S"},"b":[1],"c":{"clientkey":123}})",
         R"({"clientkey":"<redacted>","b":[1],"c":{"clientkey":"<redacted>"}})"},
        {"value cut off", R"({"clientkey":"SECR)", R"({"clientkey":"<redacted>")"},
        {"as a value it is no key", R"({"name":"clientkey","clientkeys":"visible"})",
         R"({"name":"clientkey","clientkeys":"visible"})"},
        {"not JSON at all", "<html>clientkey</html>", "<html>clientkey</html>"},
        {"a bare value ends at a quote", R"("clientkey":c"clientkey": "SECRET")",
         R"("clientkey":"<redacted>""clientkey": "<redacted>")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(redact_client_keys(row.input), row.expected);
    }
}

}  // namespace
}  // namespace cluster::detail
