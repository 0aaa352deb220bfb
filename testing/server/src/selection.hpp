// The label and field selectors of one list, watch or collection delete, read from the query and
// applied together to each stored object.
#pragma once

#include "api_types.hpp"
#include "object_store.hpp"
#include "selectors.hpp"

#include <expected>

namespace testcluster {

class Selection {
public:
    // From the labelSelector and fieldSelector parameters, the fields checked against what
    // `resource` makes selectable; a 400 answer when either is malformed.
    static std::expected<Selection, ApiResponse> from_query(const ApiRequest& request, Resource resource);

    bool matches(const StoredObject& object) const;
    bool empty() const { return labels_.empty() && fields_.empty(); }

private:
    LabelSelector labels_;
    FieldSelector fields_;
};

}  // namespace testcluster
