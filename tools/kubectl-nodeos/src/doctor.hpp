// `kubectl nodeos doctor`: checks through API discovery that the cluster serves both resources,
// then reads every NodeOS and NodeInstance in reach with the operator's reader and names each
// object it cannot read, with the reader's message and position and what that object stalls.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"
#include "collection_reader.hpp"
#include "style.hpp"

namespace kubectl_nodeos {

struct DoctorFindings {
    std::vector<std::string> missing_plurals;    // of nodeoss and nodeinstances, those not served
    std::vector<UnreadableObject> unreadable;    // NodeOS first, then NodeInstance
    std::size_t nodeos_read = 0;          // readable or not
    std::size_t nodeinstances_read = 0;
};

// `namespace_name` none: all namespaces. An error text when the cluster cannot be asked.
boost::asio::awaitable<std::expected<DoctorFindings, std::string>> run_doctor(cluster::ClusterClient client,
                                                                            std::optional<std::string> namespace_name);

// The names of the plurals a discovery answer (an APIResourceList) serves.
std::vector<std::string> served_plurals(std::string_view discovery_answer);

std::string render_findings(const DoctorFindings& findings, const Style& style);

}  // namespace kubectl_nodeos
