/*
 * Joins a label selector and a field selector parsed from one request's query, so that callers
 * hold a single filter to apply to stored objects.
 */
#include "selection.hpp"

#include "api_status.hpp"
#include "pod_field_selectors.hpp"

namespace testcluster {

std::expected<Selection, ApiResponse> Selection::from_query(const ApiRequest& request, Resource resource) {
    // An absent parameter is parsed as "", which gives a selector without requirements that
    // matches everything. Labels are parsed first, so theirs is the error answered when both are
    // malformed.
    auto labels = LabelSelector::parse(request.query_value("labelSelector").value_or(""));
    if (!labels) return std::unexpected(bad_request(labels.error()));
    auto fields = FieldSelector::parse(request.query_value("fieldSelector").value_or(""), field_label_check(resource));
    if (!fields) return std::unexpected(bad_request(fields.error()));
    Selection selection;
    selection.labels_ = std::move(*labels);
    selection.fields_ = std::move(*fields);
    return selection;
}

bool Selection::matches(const StoredObject& object) const {
    return labels_.matches(object.labels) && fields_.matches(object.fields);
}

}  // namespace testcluster
