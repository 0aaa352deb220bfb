// Field tables of the two custom resources: the declaration order is the order of the
// missing-field test and of the array form.
#pragma once

#include <tuple>

#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "jsonread/record.hpp"
#include "meta_fields.hpp"

// The entry for clientkey is made with secret_field, unlike its neighbours. Keep that when editing
// the table, or the key loses the separate treatment.
template <>
struct jsonread::RecordSpec<crd::NodeOSSpec> {
    using T = crd::NodeOSSpec;
    static constexpr std::string_view name = "NodeOSSpec";
    static constexpr auto fields = std::tuple{
        field<&T::opstype>("opstype"),
        field<&T::osversion>("osversion"),
        field<&T::concurrent>("concurrent"),
        field<&T::downloadurl>("downloadurl"),
        field<&T::checksum>("checksum"),
        field<&T::cacert>("cacert"),
        field<&T::clientcert>("clientcert"),
        secret_field<&T::clientkey>("clientkey"),
    };
};

template <>
struct jsonread::RecordSpec<crd::NodeOSStatus> {
    static constexpr std::string_view name = "NodeOSStatus";
    static constexpr auto fields = std::tuple{field<&crd::NodeOSStatus::phase>("phase")};
};

// The table has no apiVersion or kind, so decoding does not compare them with NodeOS::identity.
// The spec and status are read through the tables above, which must stay declared before this one
// is instantiated.
template <>
struct jsonread::RecordSpec<crd::NodeOS> {
    using T = crd::NodeOS;
    static constexpr std::string_view name = "NodeOS";
    static constexpr auto fields = std::tuple{
        field<&T::metadata>("metadata"),
        field<&T::spec>("spec"),
        field<&T::status>("status"),
    };
};

// All five fields are required, and the list reader counts on it: listed_spec uses the position of
// each one without testing that it was found. Making a field optional here means changing that
// function too.
template <>
struct jsonread::RecordSpec<crd::NodeInstanceSpec> {
    using T = crd::NodeInstanceSpec;
    static constexpr std::string_view name = "NodeInstanceSpec";
    static constexpr auto fields = std::tuple{
        field<&T::hostname>("hostname"),
        field<&T::status>("status"),
        field<&T::upversion>("upversion"),
        field<&T::version>("version"),
        field<&T::upcount>("upcount"),
    };
};

template <>
struct jsonread::RecordSpec<crd::NodeInstanceStatus> {
    static constexpr std::string_view name = "NodeInstanceStatus";
    // The list reader looks this field up by the same key text, so a renamed key has to be changed
    // there as well.
    static constexpr auto fields = std::tuple{field<&crd::NodeInstanceStatus::phase>("phase")};
};

// take_item checks each list item against this table before listed picks out its parts. That check
// is why listed may use metadata and spec untested, while it tests status for being absent or
// null.
template <>
struct jsonread::RecordSpec<crd::NodeInstance> {
    using T = crd::NodeInstance;
    static constexpr std::string_view name = "NodeInstance";
    static constexpr auto fields = std::tuple{
        field<&T::metadata>("metadata"),
        field<&T::spec>("spec"),
        field<&T::status>("status"),
    };
};
