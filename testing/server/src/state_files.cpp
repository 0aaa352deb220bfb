#include "state_files.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testcluster {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> load_object(const json::value& value, ObjectStore& store, const fs::path& file) {
    if (!value.is_object()) return std::unexpected(fmt::format("{}: an item is not an object", file.string()));
    const json::value* kind = value.as_object().if_contains("kind");
    auto resource = kind && kind->is_string() ? resource_from_kind(kind->as_string()) : std::nullopt;
    if (!resource) return std::unexpected(fmt::format("{}: kind must be NodeOS or NodeInstance", file.string()));
    const json::value* metadata = value.as_object().if_contains("metadata");
    if (!metadata || !metadata->is_object() || !metadata->as_object().contains("name"))
        return std::unexpected(fmt::format("{}: an object has no metadata.name", file.string()));
    store.load(*resource, value);
    return {};
}

}  // namespace

std::expected<std::size_t, std::string> load_state(const std::string& folder, ObjectStore& store) {
    std::error_code error;
    if (!fs::exists(folder, error)) return 0;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::size_t count = 0;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        boost::system::error_code parse_error;
        json::value document = json::parse(text.str(), parse_error);
        if (parse_error) return std::unexpected(fmt::format("{}: {}", file.string(), parse_error.message()));
        const json::value* items = document.is_object() ? document.as_object().if_contains("items") : nullptr;
        if (items && items->is_array()) {
            for (const auto& item : items->as_array()) {
                auto loaded = load_object(item, store, file);
                if (!loaded) return std::unexpected(loaded.error());
                ++count;
            }
        } else if (!items) {
            auto loaded = load_object(document, store, file);
            if (!loaded) return std::unexpected(loaded.error());
            ++count;
        }
    }
    return count;
}

std::expected<void, std::string> save_state(const std::string& folder, const ObjectStore& store) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(fmt::format("cannot create {}: {}", folder, error.message()));
    for (Resource resource : all_resources) {
        const auto& info = resource_info(resource);
        std::string body = fmt::format(R"({{"apiVersion":"{}","kind":"{}","items":[)", api_version, info.list_kind);
        bool first = true;
        for (const auto& object : store.list(resource, std::nullopt).objects) {
            body += first ? "\n" : ",\n";
            body += object->json;
            first = false;
        }
        body += "\n]}\n";
        fs::path file = fs::path(folder) / fmt::format("{}.json", info.plural);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << body;
        if (!out.flush()) return std::unexpected(fmt::format("cannot write {}", file.string()));
    }
    return {};
}

}  // namespace testcluster
