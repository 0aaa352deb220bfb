/*
 * Reads an object store from a folder of JSON files and writes it back, together with its version
 * counter and change history. load_state first asks saved_version whether the folder was saved by
 * a server; the answer decides for the whole folder whether load_object keeps each object's
 * resourceVersion or has the store load it afresh. Counter and history are handed over last, once
 * the objects are in. save_state writes the counter file last, since its presence is what marks a
 * folder as saved. Errors are returned as text that names the file or folder concerned.
 */
#include "state_files.hpp"

#include "json_member.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testcluster {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Shared by loading and saving. Being a subfolder keeps its files out of the search for object
// files.
constexpr std::string_view server_folder = "server";

std::expected<std::string, std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read {}", file.string()));
    std::stringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// An empty file reads without error but fails here, because empty text is not a JSON document.
std::expected<json::value, std::string> read_json(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return std::unexpected(text.error());
    boost::system::error_code parse_error;
    json::value document = json::parse(*text, parse_error);
    if (parse_error) return std::unexpected(fmt::format("{}: {}", file.string(), parse_error.message()));
    return document;
}

std::expected<void, std::string> write_text(const fs::path& file, const std::string& body) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << body;
    // The flush makes write errors visible before success is reported; an open that failed is
    // caught by the same test.
    if (!out.flush()) return std::unexpected(fmt::format("cannot write {}", file.string()));
    return {};
}

// Versions are JSON strings, as in the Kubernetes API: "12" gives 12, while the bare number 12,
// "12a" and "" give nothing. A null pointer is accepted, so callers can pass the result of
// if_contains directly.
std::optional<std::uint64_t> version_number(const json::value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    std::string_view text = value->as_string();
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// The value must already be known to be an object, since as_object throws otherwise; load_object
// checks that first.
std::optional<std::uint64_t> object_version(const json::value& object) {
    const json::value* metadata = object.as_object().if_contains("metadata");
    if (!metadata || !metadata->is_object()) return std::nullopt;
    return version_number(metadata->as_object().if_contains("resourceVersion"));
}

// One unusable record fails the whole file, because leaving it out would put a silent gap in the
// history.
std::expected<std::vector<ObjectStore::HistoryRecord>, std::string> read_history(const fs::path& file) {
    auto document = read_json(file);
    if (!document) return std::unexpected(document.error());
    std::vector<ObjectStore::HistoryRecord> history;
    const json::value* items = document->is_object() ? document->as_object().if_contains("items") : nullptr;
    if (!items || !items->is_array()) return std::unexpected(fmt::format("{}: no items", file.string()));
    for (const json::value& item : items->as_array()) {
        // From here a record that is not an object carries null through each lookup, and the one
        // test below catches every case.
        const json::object* record = item.if_object();
        auto version = record ? version_number(record->if_contains("resourceVersion")) : std::nullopt;
        const json::value* plural = record ? record->if_contains("resource") : nullptr;
        auto resource = plural && plural->is_string() ? resource_from_plural(plural->as_string()) : std::nullopt;
        const json::value* object = record ? record->if_contains("object") : nullptr;
        if (!version || !resource || !object || !object->is_object())
            return std::unexpected(fmt::format("{}: a record is incomplete", file.string()));
        history.push_back(ObjectStore::HistoryRecord{string_member(*record, "type"), *version,
                                                     StoredObject::make(*resource, *object, *version)});
    }
    return history;
}

// Builds the text that read_history parses, so member names and the quoted version must stay in
// step. The object's json is inserted unquoted because it is already JSON text. An empty history
// still gives a valid document with an empty items array.
std::string history_json(const ObjectStore& store) {
    std::string body = R"({"items":[)";
    bool first = true;
    for (const auto& record : store.history()) {
        body += first ? "\n" : ",\n";
        first = false;
        // Doubled braces are fmt's escape for literal ones; the single pairs are the placeholders.
        body += fmt::format(R"({{"type":"{}","resourceVersion":"{}","resource":"{}","object":{}}})", record.type,
                            record.resource_version, resource_info(record.object->resource).plural,
                            record.object->json);
    }
    return body + "\n]}\n";
}

// Objects are stored with fresh resourceVersions, or with their own when the folder holds a
// saved server's store (`kept_versions`).
std::expected<void, std::string> load_object(const json::value& value, ObjectStore& store, const fs::path& file,
                                             bool kept_versions) {
    if (!value.is_object()) return std::unexpected(fmt::format("{}: an item is not an object", file.string()));
    const json::value* kind = value.as_object().if_contains("kind");
    // Each item of a list needs a kind of its own; the kind of the enclosing list is not
    // consulted.
    auto resource = kind && kind->is_string() ? resource_from_kind(kind->as_string()) : std::nullopt;
    if (!resource)
        return std::unexpected(fmt::format("{}: kind must be one the server serves (NodeOS, NodeInstance, Node, Pod, "
                                           "PodDisruptionBudget, DaemonSet)",
                                           file.string()));
    const json::value* metadata = value.as_object().if_contains("metadata");
    if (!metadata || !metadata->is_object() || !metadata->as_object().contains("name"))
        return std::unexpected(fmt::format("{}: an object has no metadata.name", file.string()));
    if (!kept_versions) {
        store.load(*resource, value);
        return {};
    }
    auto version = object_version(value);
    if (!version) return std::unexpected(fmt::format("{}: an object has no numeric resourceVersion", file.string()));
    // In a saved folder the object returns under its old version, so a missing or non-numeric one
    // is an error above and not a reason to assign a new one.
    store.restore(*resource, value, *version);
    return {};
}

// The saved server's counter and history, when the folder holds them.
std::expected<std::optional<std::uint64_t>, std::string> saved_version(const fs::path& folder) {
    fs::path file = folder / server_folder / "store.json";
    std::error_code error;
    // No file is a normal answer, meaning the folder was not saved by a server. A file that exists
    // but cannot be used is an error, so a damaged save is not mistaken for a handwritten folder.
    if (!fs::exists(file, error)) return std::nullopt;
    auto document = read_json(file);
    if (!document) return std::unexpected(document.error());
    auto version = document->is_object() ? version_number(document->as_object().if_contains("resourceVersion"))
                                          : std::nullopt;
    if (!version) return std::unexpected(fmt::format("{}: no resourceVersion", file.string()));
    return version;
}

}  // namespace

// Returns the number of objects loaded. After an error the objects loaded before it remain in the
// store.
std::expected<std::size_t, std::string> load_state(const std::string& folder, ObjectStore& store) {
    std::error_code error;
    // A folder that does not exist yet counts as empty; save_state creates it.
    if (!fs::exists(folder, error)) return 0;
    std::vector<fs::path> files;
    // The iterator does not descend into subfolders, so the history and counter files are not
    // taken for objects.
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    // Directory order is unspecified; sorting makes the objects reach the store in the same order
    // on each run.
    std::sort(files.begin(), files.end());
    auto resumed_from = saved_version(folder);
    if (!resumed_from) return std::unexpected(resumed_from.error());
    std::size_t count = 0;
    for (const auto& file : files) {
        auto document = read_json(file);
        if (!document) return std::unexpected(document.error());
        const json::value* items = document->is_object() ? document->as_object().if_contains("items") : nullptr;
        if (items && items->is_array()) {
            for (const auto& item : items->as_array()) {
                auto loaded = load_object(item, store, file, resumed_from->has_value());
                if (!loaded) return std::unexpected(loaded.error());
                ++count;
            }
        } else if (!items) {
            // Without an items member the document itself is the object. A document that is no
            // object at all also lands here, and load_object refuses it.
            auto loaded = load_object(*document, store, file, resumed_from->has_value());
            if (!loaded) return std::unexpected(loaded.error());
            ++count;
        }
    }
    if (*resumed_from) {
        auto history = read_history(fs::path(folder) / server_folder / "history.json");
        if (!history) return std::unexpected(history.error());
        // The first star opens the expected, the second the optional, which the condition above
        // has shown to be set.
        store.resume(**resumed_from, std::move(*history));
    }
    return count;
}

std::expected<void, std::string> save_state(const std::string& folder, const ObjectStore& store) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(fmt::format("cannot create {}: {}", folder, error.message()));
    // A resource without objects still gets its file, with an empty list. That overwrites the file
    // of an earlier save, whose deleted objects would otherwise come back at the next start.
    for (Resource resource : stored_resources) {
        const auto& info = resource_info(resource);
        std::string body = fmt::format(R"({{"apiVersion":"{}","kind":"{}","items":[)", info.group_version, info.list_kind);
        bool first = true;
        for (const auto& object : store.list(resource, std::nullopt).objects) {
            body += first ? "\n" : ",\n";
            body += object->json;
            first = false;
        }
        body += "\n]}\n";
        auto written = write_text(fs::path(folder) / fmt::format("{}.json", info.plural), body);
        if (!written) return written;
    }
    fs::path server = fs::path(folder) / server_folder;
    fs::create_directories(server, error);
    if (error) return std::unexpected(fmt::format("cannot create {}: {}", server.string(), error.message()));
    // The history first: a store.json without its history would not load.
    auto history = write_text(server / "history.json", history_json(store));
    if (!history) return history;
    // The version is written in quotes because version_number accepts only strings.
    return write_text(server / "store.json",
                      fmt::format(R"({{"resourceVersion":"{}"}})", store.current_resource_version()) + "\n");
}

}  // namespace testcluster
