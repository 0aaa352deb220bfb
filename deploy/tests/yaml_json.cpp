/*
 * Loads YAML manifests for tests and turns their nodes into JSON values. Both loaders pass
 * yaml-cpp's documents through one filter, so callers get no null entries. to_json walks a node
 * recursively and leaves unquoted scalars to plain_scalar, while find_object searches a list that
 * was loaded before.
 */
#include "yaml_json.hpp"

#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace ship_test {
namespace {

std::vector<YAML::Node> without_empty(std::vector<YAML::Node> documents) {
    std::erase_if(documents, [](const YAML::Node& node) { return !node || node.IsNull(); });
    return documents;
}

boost::json::value plain_scalar(const std::string& text) {
    if (text == "true") return true;
    if (text == "false") return false;
    if (text == "null" || text == "~" || text.empty()) return nullptr;
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The number must take up the whole text: "8080" becomes 8080, but "1.27" stops at the dot and
    // "10Gi" at the G, so both stay strings, as does an integer too large for 64 bits.
    if (error == std::errc() && end == text.data() + text.size()) return number;
    return boost::json::string(text);
}

}  // namespace

std::vector<YAML::Node> load_documents_file(const std::string& path) {
    return without_empty(YAML::LoadAllFromFile(path));
}

std::vector<YAML::Node> load_documents_text(const std::string& text) {
    return without_empty(YAML::LoadAll(text));
}

boost::json::value to_json(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            boost::json::object object;
            for (const auto& entry : node) object[entry.first.as<std::string>()] = to_json(entry.second);
            return object;
        }
        case YAML::NodeType::Sequence: {
            boost::json::array array;
            for (const auto& element : node) array.push_back(to_json(element));
            return array;
        }
        case YAML::NodeType::Scalar:
            // yaml-cpp tags quoted scalars "!" and plain ones "?".
            if (node.Tag() == "!") return boost::json::string(node.Scalar());
            return plain_scalar(node.Scalar());
        default:
            return nullptr;
    }
}

YAML::Node find_object(const std::vector<YAML::Node>& documents, const std::string& kind, const std::string& name) {
    for (const YAML::Node& document : documents) {
        // The fallback "" makes a document without a kind compare as empty text instead of
        // throwing. The name is looked up only once the kind matches.
        if (document["kind"].as<std::string>("") == kind && document["metadata"]["name"].as<std::string>("") == name) {
            return document;
        }
    }
    throw std::runtime_error("no " + kind + " named " + name + " in the manifests");
}

}  // namespace ship_test
