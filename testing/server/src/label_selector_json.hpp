// A metav1.LabelSelector given as an object member (matchLabels and matchExpressions with In,
// NotIn, Exists, DoesNotExist), as a PodDisruptionBudget's spec.selector carries it. A null or
// absent selector matches nothing; an empty one ({}) matches every object; a selector that does
// not parse (an unknown operator, In/NotIn without values, Exists/DoesNotExist with values, a
// value that is not a string) is invalid.
#pragma once

#include "selectors.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <vector>

namespace testcluster {

class ObjectLabelSelector {
public:
    // `selector` may be null (absent); the error is a text for a sync failure.
    static std::expected<ObjectLabelSelector, std::string> from_json(const boost::json::value* selector);
    bool matches(const LabelMap& labels) const;

private:
    enum class Op { In, NotIn, Exists, DoesNotExist };
    struct Requirement {
        std::string key;
        Op op;
        std::vector<std::string> values;
    };
    bool nothing_ = true;
    std::vector<Requirement> requirements_;
};

}  // namespace testcluster
