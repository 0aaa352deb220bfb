// Collection paths of resources in the API.
#include "crd/identity.hpp"

namespace crd {

std::string collection_path(const ResourceIdentity& identity,
                            std::optional<std::string_view> namespace_name) {
    std::string path = "/apis/";
    path += identity.api_version;
    path += '/';
    if (namespace_name) {
        path += "namespaces/";
        path += *namespace_name;
        path += '/';
    }
    path += identity.plural;
    return path;
}

}  // namespace crd
