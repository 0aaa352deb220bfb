// Field tables of the Kubernetes API meta types and of the Status object, in the JSON keys and
// types of the API. Private to the library: the resource readers nest these records.
#pragma once

#include <tuple>

#include "crd/error_status.hpp"
#include "crd/list_meta.hpp"
#include "crd/object_meta.hpp"
#include "jsonread/record.hpp"

// The order of the entries matters as much as their keys: missing fields are tested in this order,
// and in the array form the position alone decides which member a value goes to. An entry put in
// the middle shifts the ones behind it.
template <>
struct jsonread::RecordSpec<crd::OwnerReference> {
    using T = crd::OwnerReference;
    static constexpr std::string_view name = "OwnerReference";
    static constexpr auto fields = std::tuple{
        field<&T::api_version>("apiVersion"),
        field<&T::kind>("kind"),
        field<&T::name>("name"),
        field<&T::uid>("uid"),
        field<&T::controller>("controller"),
        field<&T::block_owner_deletion>("blockOwnerDeletion"),
    };
};

template <>
struct jsonread::RecordSpec<crd::ManagedFieldsEntry> {
    using T = crd::ManagedFieldsEntry;
    static constexpr std::string_view name = "ManagedFieldsEntry";
    // The text under fieldsV1 goes through the CompactJson codec instead of the one its member's
    // type would pick, and the explicit Presence::Optional lets an entry without that key still be
    // read.
    static constexpr auto fields = std::tuple{
        field<&T::api_version>("apiVersion"),
        field<&T::fields_type>("fieldsType"),
        field<&T::fields_v1, CompactJson>("fieldsV1", Presence::Optional),
        field<&T::manager>("manager"),
        field<&T::operation>("operation"),
        field<&T::subresource>("subresource"),
        field<&T::time>("time"),
    };
};

// The elements of managedFields and ownerReferences are records themselves, read through the two
// tables above. Those specializations have to be declared before anything instantiates this one.
// The key namespace maps to namespace_name because the bare word is reserved in C++.
template <>
struct jsonread::RecordSpec<crd::ObjectMeta> {
    using T = crd::ObjectMeta;
    static constexpr std::string_view name = "ObjectMeta";
    static constexpr auto fields = std::tuple{
        field<&T::annotations>("annotations"),
        field<&T::creation_timestamp>("creationTimestamp"),
        field<&T::deletion_grace_period_seconds>("deletionGracePeriodSeconds"),
        field<&T::deletion_timestamp>("deletionTimestamp"),
        field<&T::finalizers>("finalizers"),
        field<&T::generate_name>("generateName"),
        field<&T::generation>("generation"),
        field<&T::labels>("labels"),
        field<&T::managed_fields>("managedFields"),
        field<&T::name>("name"),
        field<&T::namespace_name>("namespace"),
        field<&T::owner_references>("ownerReferences"),
        field<&T::resource_version>("resourceVersion"),
        field<&T::self_link>("selfLink"),
        field<&T::uid>("uid"),
    };
};

template <>
struct jsonread::RecordSpec<crd::ListMeta> {
    using T = crd::ListMeta;
    static constexpr std::string_view name = "ListMeta";
    // As continue is a C++ keyword, the member is called continue_token while the JSON key stays
    // as the API spells it.
    static constexpr auto fields = std::tuple{
        field<&T::continue_token>("continue"),
        field<&T::remaining_item_count>("remainingItemCount"),
        field<&T::resource_version>("resourceVersion"),
        field<&T::self_link>("selfLink"),
    };
};

// Both decode_error_status and the ERROR case of a watch line read through this table, so a change
// here alters both. An answer may leave out message and reason.
template <>
struct jsonread::RecordSpec<crd::ErrorStatus> {
    using T = crd::ErrorStatus;
    static constexpr std::string_view name = "ErrorStatus";
    static constexpr auto fields = std::tuple{
        field<&T::status>("status"),
        field<&T::message>("message", Presence::Optional),
        field<&T::reason>("reason", Presence::Optional),
        field<&T::code>("code"),
    };
};
