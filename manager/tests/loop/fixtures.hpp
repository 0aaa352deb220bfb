// Small values shared by the loop's unit tests: a manual clock, fixed random numbers and
// NodeOS objects and pages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "crd/nodeos.hpp"
#include "watch_source.hpp"

namespace controller_loop::testing {

using namespace std::chrono_literals;

// Time stands still until a test calls advance(), so limits can be hit to the nanosecond.
class ManualClock final : public Clock {
public:
    TimePoint now() const override { return now_; }
    void advance(nanoseconds by) { now_ += by; }

private:
    TimePoint now_ = TimePoint(std::chrono::hours(1000));
};

class FixedRandom final : public RandomSource {
public:
    explicit FixedRandom(double fixed) : value(fixed) {}
    double uniform() override { return value; }
    // Public so that a test can change the number between draws, for example from 0.0 to almost
    // one.
    double value;
};

// Version "1" is what tests see for an object listed without an explicit version. An empty
// optional leaves the field unset.
inline crd::NodeOS nodeos(std::string name, std::optional<std::string> namespace_name = "default",
                          std::optional<std::string> resource_version = "1") {
    crd::NodeOS object;
    object.metadata.name = std::move(name);
    object.metadata.namespace_name = std::move(namespace_name);
    object.metadata.resource_version = std::move(resource_version);
    // Read from the object, because the parameter has been moved from. The uid depends on the name
    // alone.
    object.metadata.uid = "uid-" + *object.metadata.name;
    object.spec.opstype = "update";
    object.spec.osversion = "8.2";
    object.spec.concurrent = 2;
    return object;
}

// Without a continue token the page is the last one of its list.
inline NodeOSList page(std::vector<crd::NodeOS> items, std::optional<std::string> resource_version,
                       std::optional<std::string> continue_token = std::nullopt) {
    NodeOSList list;
    list.items = std::move(items);
    list.metadata.resource_version = std::move(resource_version);
    list.metadata.continue_token = std::move(continue_token);
    return list;
}

inline ClusterFailure api_failure(std::uint16_t code) {
    return ClusterFailure{code, "Api(ErrorResponse { code: " + std::to_string(code) + " })"};
}

// Carries no status code, unlike api_failure, because a refused connection brings no HTTP answer.
inline ClusterFailure transport_failure() { return ClusterFailure{std::nullopt, "Service(connection refused)"}; }

}  // namespace controller_loop::testing
