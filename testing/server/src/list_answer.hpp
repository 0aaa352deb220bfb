// List answers: selection by namespace, label and field selector, paging with `limit` and
// `continue` tokens (every page read at the first page's revision), lists at an exact
// resourceVersion, the paging errors in the real server's shapes, and the splicing of each stored object's serialised form into one body (a
// list of thousands of objects costs a copy of their text, not a serialisation).
#pragma once

#include "api_types.hpp"
#include "object_store.hpp"

#include <optional>
#include <string>

namespace testcluster {

ApiResponse list_answer(const ObjectStore& store, Resource resource, const std::optional<std::string>& ns,
                        const ApiRequest& request);

}  // namespace testcluster
