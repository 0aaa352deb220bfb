// The pods the demo creates: what the node agents' drain reads from them.
#include "workload_objects.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace demo {
namespace {

namespace json = boost::json;

TEST(WorkloadObjects, every_node_gets_a_daemonset_pod_and_web_pods_land_only_on_nodes_that_exist) {
    struct Row {
        const char* name;
        int nodes;
        std::map<std::string, std::string> web;  // pod -> node
    };
    const std::vector<Row> rows{
        {"twelve nodes",
         12,
         {{"web-7d4b9c-1", "node-01"},
          {"web-7d4b9c-2", "node-02"},
          {"web-7d4b9c-3", "node-06"},
          {"web-7d4b9c-4", "node-10"}}},
        {"four nodes", 4, {{"web-7d4b9c-1", "node-01"}, {"web-7d4b9c-2", "node-02"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<std::string, std::string> web;
        int daemon_pods = 0;
        for (const PodPlacement& pod : pod_placements(WorkloadSetup{"demo", row.nodes})) {
            const json::value body = json::parse(pod_body(pod, "demo"));
            EXPECT_EQ(std::string(body.at("spec").at("nodeName").as_string()), pod.node);
            const json::value& owner = body.at("metadata").at("ownerReferences").at(0);
            EXPECT_EQ(owner.at("apiVersion"), "apps/v1") << "the drain leaves only apps/v1 DaemonSet pods in place";
            EXPECT_EQ(owner.at("controller"), true) << "pods without a controller stop the drain";
            if (pod.controller_kind == "DaemonSet") {
                ++daemon_pods;
            } else {
                web[pod.name] = pod.node;
                EXPECT_EQ(body.at("metadata").at("labels").at("app"), "web") << "the budget selects app=web";
            }
        }
        EXPECT_EQ(daemon_pods, row.nodes);
        EXPECT_EQ(web, row.web);
    }
}

}  // namespace
}  // namespace demo
