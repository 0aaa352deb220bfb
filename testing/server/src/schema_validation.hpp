// Validation of a pruned custom object against its structural schema, as the API server does it
// before storing: required fields, types, minimum and maximum, nullable, and, when emulating a
// server that has it (1.36 and later), the range of the int32 and int64 formats. Every fault is
// reported, each as one cause of the 422 answer.
#pragma once

#include "api_status.hpp"
#include "crd_schema.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace testcluster {

enum class Emulation { V1_35, V1_36 };

std::vector<FieldCause> validate_value(const boost::json::value& value, const SchemaNode& schema,
                                       const std::string& path, Emulation emulation);

}  // namespace testcluster
