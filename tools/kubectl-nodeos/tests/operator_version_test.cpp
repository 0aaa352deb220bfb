/*
 * Checks how the operator's version is found and reported: first from an image reference, then
 * from the JSON of a Deployment that holds such a reference, and last in the text the version
 * command prints. Input that yields no version gives nullopt instead of an error, and the report
 * then leaves the operator out.
 */
#include "operator_version.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "version_view.hpp"

namespace kubectl_nodeos {
namespace {

// A leading "v" and a digest are dropped and a pre-release suffix is kept. A tag needs three
// numeric parts, so 1.0 and latest give no version, and neither does a digest alone.
TEST(OperatorVersionTest, takes_the_version_from_the_image_tag_and_nothing_else) {
    struct Row {
        const char* image;
        std::optional<std::string> version;
    };
    const std::vector<Row> rows{
        {"registry.example.com/nodeos-operator:0.1.0", "0.1.0"},
        {"registry.example.com:5000/team/nodeos-operator:1.22.3", "1.22.3"},
        {"nodeos-operator:v2.0.1", "2.0.1"},
        {"nodeos-operator:0.2.0-rc.1", "0.2.0-rc.1"},
        {"nodeos-operator:0.1.0@sha256:0123abcd", "0.1.0"},
        {"nodeos-operator:latest", std::nullopt},
        {"nodeos-operator:1.0", std::nullopt},
        {"registry.example.com:5000/nodeos-operator", std::nullopt},  // the port is no tag
        {"nodeos-operator@sha256:0123abcd", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.image);
        EXPECT_EQ(version_of_image(row.image), row.version);
    }
}

TEST(OperatorVersionTest, reads_the_operator_container_of_a_deployment) {
    // The four closing braces match the four objects opened before the container list: the root,
    // the outer spec, the template and the inner spec.
    auto deployment = [](const std::string& containers) {
        return R"({"kind":"Deployment","spec":{"template":{"spec":{"containers":)" + containers + "}}}}";
    };
    struct Row {
        const char* name;
        std::string json;
        std::optional<std::string> version;
    };
    // The container named operator wins even when it is not the first. A sole container is
    // accepted under another name, but with several and no such name nothing is guessed.
    const std::vector<Row> rows{
        {"named among others",
         deployment(R"([{"name":"proxy","image":"proxy:9.9.9"},{"name":"operator","image":"r/nodeos-operator:0.3.1"}])"),
         "0.3.1"},
        {"the only container, renamed", deployment(R"([{"name":"main","image":"r/nodeos-operator:0.3.1"}])"), "0.3.1"},
        {"several, none named operator",
         deployment(R"([{"name":"a","image":"x:1.0.0"},{"name":"b","image":"y:2.0.0"}])"), std::nullopt},
        {"image without a version", deployment(R"([{"name":"operator","image":"nodeos-operator:latest"}])"), std::nullopt},
        {"image not a string", deployment(R"([{"name":"operator","image":7}])"), std::nullopt},
        {"no containers", R"({"kind":"Deployment","spec":{}})", std::nullopt},
        {"not JSON", "<html>", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(version_of_deployment(row.json), row.version);
    }
}

TEST(OperatorVersionTest, report_reads_like_kubectl_version_and_leaves_out_what_was_not_asked) {
    // The initialisers are plugin version, platform and operator version. The table form leaves
    // the platform out; JSON carries it.
    const VersionReport asked{"0.2.0", "linux/arm64", "0.1.0"};
    EXPECT_EQ(render_version(asked, OutputFormat::Table), "Plugin Version: 0.2.0\nOperator Version: 0.1.0\n");
    EXPECT_EQ(render_version(asked, OutputFormat::Json),
              R"({"pluginVersion":"0.2.0","platform":"linux/arm64","operatorVersion":"0.1.0"})"
              "\n");
    // An unset operator version drops its line and its JSON key altogether, so a reader never
    // meets an empty string or a null.
    const VersionReport client_only{"0.2.0", "linux/amd64", std::nullopt};
    EXPECT_EQ(render_version(client_only, OutputFormat::Table), "Plugin Version: 0.2.0\n");
    EXPECT_EQ(render_version(client_only, OutputFormat::Json), R"({"pluginVersion":"0.2.0","platform":"linux/amd64"})"
                                                               "\n");
}

}  // namespace
}  // namespace kubectl_nodeos
