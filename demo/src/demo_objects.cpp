#include "demo_objects.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "crd/identity.hpp"
#include "crd/nodeinstance.hpp"

namespace demo {
namespace {

boost::json::object metadata(const std::string& name, const std::string& namespace_name) {
    return boost::json::object{{"name", name}, {"namespace", namespace_name}};
}

std::string nodeos_name(const std::string& version) {
    std::string name = "rollout-to-" + version;
    // Object names are DNS labels: a version such as 2.0 contributes 2-0.
    for (char& c : name) {
        if (c == '.' || c == '_') c = '-';
    }
    return name;
}

}  // namespace

std::vector<std::string> node_instance_bodies(const DemoSetup& setup) {
    std::vector<std::string> bodies;
    for (int index = 1; index <= setup.nodes; ++index) {
        const std::string name = fmt::format("node-{:02}", index);
        boost::json::object spec{{"hostname", name + "." + setup.namespace_name + ".internal"},
                                 {"status", crd::state_idle},
                                 {"upversion", setup.from_version},
                                 {"version", setup.from_version},
                                 {"upcount", 0}};
        boost::json::object object{{"apiVersion", crd::api_version},
                                   {"kind", "NodeInstance"},
                                   {"metadata", metadata(name, setup.namespace_name)},
                                   {"spec", std::move(spec)}};
        bodies.push_back(boost::json::serialize(object));
    }
    return bodies;
}

std::string nodeos_body(const DemoSetup& setup) {
    boost::json::object spec{{"opstype", "update"},
                             {"osversion", setup.to_version},
                             {"concurrent", setup.concurrent},
                             {"downloadurl", "https://images.invalid/nodeos/" + setup.to_version + "/rootfs.img"},
                             {"checksum", ""},
                             {"cacert", ""},
                             {"clientcert", ""},
                             {"clientkey", ""}};
    boost::json::object object{{"apiVersion", crd::api_version},
                               {"kind", "NodeOS"},
                               {"metadata", metadata(nodeos_name(setup.to_version), setup.namespace_name)},
                               {"spec", std::move(spec)}};
    return boost::json::serialize(object);
}

boost::json::value finish_patch(const std::string& version) {
    boost::json::object spec{{"status", crd::state_idle}, {"version", version}};
    return boost::json::object{{"spec", std::move(spec)}};
}

}  // namespace demo
