/*
 * Walks a JSON value and its schema node side by side and edits the value in place, collecting the
 * path of each field it removes as unknown. prune and prune_members call each other down the tree
 * and append to one shared vector of paths. prune_object walks the top level itself, because
 * apiVersion, kind and metadata are not looked up in the schema there. Nulls in known fields go
 * without a report.
 */
#include "pruning.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <limits>

namespace testcluster {

namespace json = boost::json;

namespace {

// The keys of ObjectMeta that a client may send; anything else under metadata is unknown.
constexpr std::string_view object_meta_keys[] = {
    "annotations", "creationTimestamp", "deletionGracePeriodSeconds", "deletionTimestamp", "finalizers",
    "generateName", "generation", "labels", "managedFields", "name", "namespace", "ownerReferences",
    "resourceVersion", "selfLink", "uid"};

std::string child_path(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Turns 3.0 into 3 and leaves 3.5 a double, which validation then refuses for an integer field.
// The bounds lie just inside the int64 range, since casting a double outside that range is
// undefined; 1e19 therefore stays a double.
void whole_number_to_integer(json::value& value) {
    if (!value.is_double()) return;
    double number = value.as_double();
    if (std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18)
        value = static_cast<std::int64_t>(number);
}

void prune(json::value& value, const SchemaNode& schema, const std::string& path, std::vector<std::string>& unknown);

void prune_members(json::object& object, const SchemaNode& schema, const std::string& path,
                   std::vector<std::string>& unknown) {
    for (auto it = object.begin(); it != object.end();) {
        // A declared property wins; additional_properties is the schema for the remaining keys.
        const SchemaNode* member = schema.property(it->key());
        if (!member) member = schema.additional_properties.get();
        if (!member) {
            // A member kept by preserve_unknown_fields has no schema node, so nothing below it is
            // pruned, converted or rid of nulls.
            if (!schema.preserve_unknown_fields) {
                unknown.push_back(child_path(path, it->key()));
                // erase returns the position to go on from; stepping forward as well would skip a
                // member.
                it = object.erase(it);
                continue;
            }
        } else if (it->value().is_null() && !member->nullable) {
            it = object.erase(it);
            continue;
        } else {
            prune(it->value(), *member, child_path(path, it->key()), unknown);
        }
        ++it;
    }
}

void prune(json::value& value, const SchemaNode& schema, const std::string& path, std::vector<std::string>& unknown) {
    if (schema.type == "integer") whole_number_to_integer(value);
    if (auto* object = value.if_object(); object && (schema.type == "object" || !schema.properties.empty()))
        prune_members(*object, schema, path, unknown);
    // A null element stays in the array, so the others keep their indexes; only object members are
    // dropped for being null.
    if (auto* array = value.if_array(); array && schema.items)
        for (std::size_t i = 0; i < array->size(); ++i)
            prune((*array)[i], *schema.items, path + "[" + std::to_string(i) + "]", unknown);
}

// An unknown key is reported even when its value is null. Values under known keys, such as the
// entries of labels, are not looked into.
void prune_metadata(json::object& metadata, std::vector<std::string>& unknown) {
    for (auto it = metadata.begin(); it != metadata.end();) {
        bool known = false;
        for (std::string_view key : object_meta_keys) known = known || key == it->key();
        if (known && !it->value().is_null()) {
            ++it;
            continue;
        }
        if (!known) unknown.push_back(child_path("metadata", it->key()));
        it = metadata.erase(it);
    }
}

}  // namespace

// Only what lies below `value` can be removed: a null `value` itself is left for validation to
// judge.
std::vector<std::string> prune_value(json::value& value, const SchemaNode& schema, const std::string& path) {
    std::vector<std::string> unknown;
    prune(value, schema, path, unknown);
    return unknown;
}

std::vector<std::string> prune_object(json::value& object, const SchemaNode& schema) {
    std::vector<std::string> unknown;
    json::object& top = object.as_object();
    for (auto it = top.begin(); it != top.end();) {
        std::string_view key = it->key();
        if (key == "apiVersion" || key == "kind") {
            ++it;
        } else if (key == "metadata") {
            if (auto* metadata = it->value().if_object()) prune_metadata(*metadata, unknown);
            ++it;
        } else if (const SchemaNode* member = schema.property(key); !member && !schema.preserve_unknown_fields) {
            // The key is a view into the member, so it is copied before erase destroys it.
            unknown.emplace_back(key);
            it = top.erase(it);
        } else if (member && it->value().is_null() && !member->nullable) {
            it = top.erase(it);
        } else {
            if (member) prune(it->value(), *member, std::string(key), unknown);
            ++it;
        }
    }
    return unknown;
}

}  // namespace testcluster
