// `kubectl nodeos doctor`: checks through API discovery that the cluster serves both resources,
// then reads every NodeOS and NodeInstance in reach with the operator's reader and names each
// object it cannot read, with the reader's message and position and what that object stalls,
// and each node marked for work for longer than a threshold (its agent may be stuck or gone),
// counted from the last write of its state word.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cluster/client.hpp"
#include "collection_reader.hpp"
#include "crd/nodeinstance.hpp"
#include "style.hpp"

namespace kubectl_nodeos {

struct StuckNode {
    std::string namespace_name;
    std::string name;
    std::string state;                 // "updating" or "rollback"
    std::chrono::seconds marked_for{0};
    std::string phase;                 // "" when none
};

struct DoctorFindings {
    std::vector<std::string> missing_plurals;    // of nodeoss and nodeinstances, those not served
    std::vector<UnreadableObject> unreadable;    // NodeOS first, then NodeInstance
    std::size_t nodeos_read = 0;          // readable or not
    std::size_t nodeinstances_read = 0;
    std::vector<StuckNode> stuck;         // in list order
    std::chrono::milliseconds stuck_after{0};
};

struct DoctorRequest {
    std::optional<std::string> namespace_name;  // none: all namespaces
    std::chrono::milliseconds stuck_after;
    std::chrono::sys_seconds now;
};

// An error text when the cluster cannot be asked.
boost::asio::awaitable<std::expected<DoctorFindings, std::string>> run_doctor(cluster::ClusterClient client,
                                                                            DoctorRequest request);

// The marked nodes among `nodes` whose state word was last written more than `stuck_after`
// before `now`.
std::vector<StuckNode> stuck_nodes(const std::vector<crd::NodeInstance>& nodes, std::chrono::milliseconds stuck_after,
                                   std::chrono::sys_seconds now);

// The names of the plurals a discovery answer (an APIResourceList) serves.
std::vector<std::string> served_plurals(std::string_view discovery_answer);

std::string render_findings(const DoctorFindings& findings, const Style& style);

}  // namespace kubectl_nodeos
