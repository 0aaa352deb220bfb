// JSON document operations the API server needs for PATCH and for storage: merge patch (RFC 7386),
// JSON patch (RFC 6902) and a recursive key sort (stored objects are kept with sorted keys, as the
// real server writes unstructured objects).
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <string>

namespace testcluster {

boost::json::value merge_patch(const boost::json::value& target, const boost::json::value& patch);

struct PatchFailure {
    bool malformed = false;  // the patch document itself is wrong (400) rather than not applicable (422)
    std::string message;
};

std::expected<boost::json::value, PatchFailure> json_patch(const boost::json::value& target,
                                                           const boost::json::value& operations);

void sort_keys(boost::json::value& value);

}  // namespace testcluster
