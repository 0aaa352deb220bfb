/*
 * Works out which fields a write changed and moves their ownership to the writer in
 * metadata.managedFields. Both versions of the object are flattened into maps from path to value,
 * and comparing the maps gives the changed and the released paths. The entries of the old object
 * are parsed into path sets, edited with those two sets and written back as nested FieldsV1
 * objects. The maps hold pointers into the compared objects, so the comparison has to finish
 * before `after` is modified.
 */
#include "managed_fields.hpp"

#include <boost/json.hpp>

#include <map>
#include <set>
#include <vector>

namespace testcluster {

namespace json = boost::json;

namespace {

using FieldPath = std::vector<std::string>;  // member names; "." stands for the object itself
using FieldSet = std::set<FieldPath>;
using FieldValues = std::map<FieldPath, const json::value*>;

constexpr std::string_view self_mark = ".";
// Other metadata members, such as resourceVersion or generation, are never compared, so a change
// the server makes to them gives nobody ownership.
constexpr std::string_view tracked_metadata[] = {"annotations", "finalizers", "labels", "ownerReferences"};

// Recurses with one shared `path`, which each level restores before it returns. Called with path
// {spec} and value {"a":1}, it records {spec, .} with a null pointer and {spec, a} pointing at the
// 1. The pointers stay valid only while `value` is neither changed nor destroyed.
void collect(const json::value& value, FieldPath& path, FieldValues& out) {
    const json::object* object = value.if_object();
    if (!object) {
        out[path] = &value;  // lists are atomic: set as a whole
        return;
    }
    path.emplace_back(self_mark);
    out[path] = nullptr;  // the object's existence; compared by presence only
    path.pop_back();
    for (const auto& [key, member] : *object) {
        path.emplace_back(key);
        collect(member, path, out);
        path.pop_back();
    }
}

// The fields of `object` that the writer can set, with their values.
FieldValues writable_fields(const json::value& object, const FieldWriter& writer) {
    FieldValues out;
    FieldPath path;
    for (const auto& [key, member] : object.as_object()) {
        bool is_status = key == "status";
        if (key == "apiVersion" || key == "kind") continue;
        // A status write keeps nothing but `status`. A main write keeps every other member, and
        // `status` too when the resource has no separate status subresource.
        if (writer.status_subresource != is_status && (is_status ? writer.status_is_separate : true)) continue;
        if (key == "metadata") {
            const json::object* metadata = member.if_object();
            if (!metadata || writer.status_subresource) continue;
            for (std::string_view name : tracked_metadata)
                if (const json::value* tracked = metadata->if_contains(name)) {
                    path = {"metadata", std::string(name)};
                    collect(*tracked, path, out);
                }
            continue;
        }
        path = {std::string(key)};
        collect(member, path, out);
    }
    return out;
}

// The inverse of write_fields: {"f:spec":{".":{},"f:a":{}}} gives {spec, .} and {spec, a}. An
// empty or non-object member ends a path, and keys that are neither "." nor start with "f:" are
// skipped.
void read_fields(const json::object& fields, FieldPath& path, FieldSet& out) {
    for (const auto& [key, member] : fields) {
        if (key == self_mark) {
            path.emplace_back(self_mark);
            out.insert(path);
            path.pop_back();
            continue;
        }
        if (!key.starts_with("f:")) continue;
        path.emplace_back(key.substr(2));
        const json::object* inner = member.if_object();
        if (!inner || inner->empty())
            out.insert(path);
        else
            read_fields(*inner, path, out);
        path.pop_back();
    }
}

json::object write_fields(const FieldSet& fields) {
    json::object out;
    for (const FieldPath& path : fields) {
        json::object* node = &out;
        for (const std::string& name : path) {
            std::string key = name == self_mark ? std::string(self_mark) : "f:" + name;
            json::value& next = (*node)[key];
            // A new key starts as null and becomes an object; an existing one is kept, so {spec,
            // a} and {spec, b} end up under the same "f:spec".
            if (!next.is_object()) next = json::object{};
            node = &next.as_object();
        }
    }
    return out;
}

// `record` keeps the entry's members as they were stored, while `fields` is the parsed fieldsV1
// that replaces the stored one on writing.
struct Entry {
    json::object record;
    FieldSet fields;
};

// A create has no earlier entries. An entry without a usable fieldsV1 gets an empty set and is
// therefore dropped when the list is rebuilt.
std::vector<Entry> read_entries(const json::value* before) {
    std::vector<Entry> entries;
    const json::object* metadata = before ? before->as_object().at("metadata").if_object() : nullptr;
    const json::value* managed = metadata ? metadata->if_contains("managedFields") : nullptr;
    if (!managed || !managed->is_array()) return entries;
    for (const json::value& item : managed->as_array()) {
        const json::object* record = item.if_object();
        if (!record) continue;
        Entry entry{*record, {}};
        if (const json::value* fields = record->if_contains("fieldsV1"); fields && fields->is_object()) {
            FieldPath path;
            read_fields(fields->as_object(), path, entry.fields);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// An absent member reads as empty text, so an entry without `subresource` matches a main write and
// not a status write.
bool belongs_to(const Entry& entry, const FieldWriter& writer) {
    auto text = [&](std::string_view key) {
        const json::value* value = entry.record.if_contains(key);
        return value && value->is_string() ? std::string_view(value->as_string()) : std::string_view{};
    };
    return text("manager") == writer.manager && text("operation") == "Update" &&
           text("subresource") == (writer.status_subresource ? "status" : "");
}

json::object new_record(const FieldWriter& writer) {
    json::object record{{"manager", writer.manager}, {"operation", "Update"}, {"fieldsType", "FieldsV1"}};
    if (writer.status_subresource) record["subresource"] = "status";
    return record;
}

}  // namespace

std::string manager_of(std::string_view field_manager, std::string_view user_agent) {
    if (!field_manager.empty()) return std::string(field_manager);
    // Without a "/", find gives npos and substr returns the whole User-Agent; "tool/1.2 (linux)"
    // gives "tool".
    return std::string(user_agent.substr(0, user_agent.find('/')));
}

void record_managed_fields(const json::value* before, json::value& after, const FieldWriter& writer,
                           std::string_view api_version, std::string_view now) {
    FieldValues old_values = before ? writable_fields(*before, writer) : FieldValues{};
    FieldValues new_values = writable_fields(after, writer);
    FieldSet changed, released;
    for (const auto& [path, value] : new_values) {
        auto old = old_values.find(path);
        // Existence marks carry a null value, so `value` is tested before anything is
        // dereferenced. When a member turns from a scalar into an object, its old path is released
        // and its "." path counts as changed.
        if (old == old_values.end() || (value && *old->second != *value)) changed.insert(path);
    }
    for (const auto& [path, value] : old_values)
        if (!new_values.contains(path)) released.insert(path);

    std::vector<Entry> entries = read_entries(before);
    bool found = false;
    for (Entry& entry : entries) {
        // Changed paths are taken from every entry, the writer's own included, and then given back
        // to the writer alone. A write that only removes fields adds no entry and leaves the times
        // of the others alone.
        for (const FieldPath& path : changed) entry.fields.erase(path);
        for (const FieldPath& path : released) entry.fields.erase(path);
        if (!belongs_to(entry, writer) || changed.empty()) continue;
        found = true;
        entry.fields.insert(changed.begin(), changed.end());
        entry.record["time"] = now;
        entry.record["apiVersion"] = api_version;
    }
    if (!found && !changed.empty()) {
        Entry entry{new_record(writer), changed};
        entry.record["time"] = now;
        entry.record["apiVersion"] = api_version;
        entries.push_back(std::move(entry));
    }
    json::array managed;
    for (Entry& entry : entries) {
        // An entry that has lost its last field is left out, so managers with nothing to own do
        // not pile up.
        if (entry.fields.empty()) continue;
        entry.record["fieldsV1"] = write_fields(entry.fields);
        managed.push_back(std::move(entry.record));
    }
    json::object& metadata = after.as_object()["metadata"].as_object();
    if (managed.empty())
        metadata.erase("managedFields");
    else
        metadata["managedFields"] = std::move(managed);
}

}  // namespace testcluster
