/*
 * Builds the NodeOS object as JSON text from the rollout settings and image fields. nodeos_body
 * puts the name from nodeos_name into the metadata, so a caller that prints nodeos_name for the
 * same version names the same object.
 */
#include "demo_objects.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "crd/identity.hpp"

namespace demo {

std::string nodeos_name(const std::string& version) {
    std::string name = "rollout-to-" + version;
    // Only dots and underscores change, so "2.0_rc1" gives "rollout-to-2-0-rc1", and "2.0" and
    // "2_0" share one name.
    for (char& c : name) {
        if (c == '.' || c == '_') c = '-';
    }
    return name;
}

std::string nodeos_body(const RolloutSetup& setup, const ImageFields& image) {
    // Each key is written even when its text is empty.
    boost::json::object spec{{"opstype", "update"},
                             {"osversion", setup.to_version},
                             {"concurrent", setup.concurrent},
                             {"downloadurl", image.url},
                             {"checksum", image.checksum},
                             {"cacert", image.cacert},
                             {"clientcert", image.clientcert},
                             {"clientkey", image.clientkey}};
    boost::json::object metadata{{"name", nodeos_name(setup.to_version)}, {"namespace", setup.namespace_name}};
    boost::json::object object{{"apiVersion", crd::api_version},
                               {"kind", "NodeOS"},
                               {"metadata", std::move(metadata)},
                               {"spec", std::move(spec)}};
    return boost::json::serialize(object);
}

}  // namespace demo
