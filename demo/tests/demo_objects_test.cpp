#include "demo_objects.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace demo {
namespace {

namespace json = boost::json;

TEST(DemoObjects, nodeos_carries_the_image_and_its_credentials_as_given) {
    const ImageFields image{"https://127.0.0.1:9443/nodeos-2.0.img", std::string(64, 'a'),
                            "-----BEGIN CERTIFICATE-----\nCA\n", "-----BEGIN CERTIFICATE-----\nCLIENT\n",
                            "-----BEGIN PRIVATE KEY-----\nKEY\n"};
    const json::value nodeos = json::parse(nodeos_body(RolloutSetup{"lab", "2.1", 2}, image));
    EXPECT_EQ(nodeos.at("metadata").at("name"), "rollout-to-2-1");
    EXPECT_EQ(nodeos.at("metadata").at("namespace"), "lab");
    EXPECT_EQ(nodeos.at("spec"), json::parse(R"({"opstype":"update","osversion":"2.1","concurrent":2,
        "downloadurl":"https://127.0.0.1:9443/nodeos-2.0.img",
        "checksum":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "cacert":"-----BEGIN CERTIFICATE-----\nCA\n","clientcert":"-----BEGIN CERTIFICATE-----\nCLIENT\n",
        "clientkey":"-----BEGIN PRIVATE KEY-----\nKEY\n"})"));
}

}  // namespace
}  // namespace demo
