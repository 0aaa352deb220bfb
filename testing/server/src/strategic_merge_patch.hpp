// PATCH with Content-Type application/strategic-merge-patch+json, which the real server takes for
// its built-in kinds (and refuses, 415, for custom resources). For what a node agent and kubectl
// drain send here (spec.unschedulable, metadata labels and annotations, a null that deletes a key)
// a strategic merge patch behaves exactly as a JSON merge patch (RFC 7386), and so it is applied
// here. Beyond that only the lists the tests write are merged as the types declare them: the
// `conditions` of a status (merge key `type`, as pods and nodes declare it) and
// metadata.ownerReferences (merge key `uid`); every other list is replaced whole, as a merge patch
// does. `$setElementOrder/...` entries (order hints) are ignored; any other `$` directive
// ($patch, $retainKeys, $deleteFromPrimitiveList) is refused with 400 rather than misapplied.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <string>

namespace testcluster {

// The patched document, or the text of a 400 refusal.
std::expected<boost::json::value, std::string> strategic_merge_patch(const boost::json::value& target,
                                                                     const boost::json::value& patch);

}  // namespace testcluster
