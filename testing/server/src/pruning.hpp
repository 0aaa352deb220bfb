// What the API server does to a custom object before it validates it: unknown fields are pruned
// (and reported, for field validation), a null in a field that is not nullable is dropped (as if
// the field had not been sent), and a whole-valued number in an integer field becomes an integer.
#pragma once

#include "crd_schema.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace testcluster {

// Normalises a whole object (apiVersion, kind and the standard metadata are always known) and
// returns the paths of the pruned fields, such as "spec.x" or "metadata.foo", in document order.
std::vector<std::string> prune_object(boost::json::value& object, const SchemaNode& schema);

// The same for one part of an object, whose path is `path` ("status").
std::vector<std::string> prune_value(boost::json::value& value, const SchemaNode& schema, const std::string& path);

}  // namespace testcluster
