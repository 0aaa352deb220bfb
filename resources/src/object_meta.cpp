// Names and debug texts of object metadata.
#include "crd/object_meta.hpp"

#include "jsonread/debug_text.hpp"
#include "meta_fields.hpp"

namespace crd {

std::string object_name(const ObjectMeta& metadata) {
    if (metadata.name) return *metadata.name;
    if (metadata.generate_name) return *metadata.generate_name;
    return {};
}

std::string debug_text(const ObjectMeta& metadata) { return jsonread::debug_string(metadata); }

}  // namespace crd
