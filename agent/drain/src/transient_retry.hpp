// The Node and the list of its pods are read and written through the same passing trouble as any
// other request: a connection refused while the API server restarts, a 5xx from it or from a proxy
// in front of it, flow control's 429. Such a failure is tried again after a pause until a deadline,
// so that it does not cost the node an attempt; an answer that says no (403, 404, 409, 422 ...)
// comes back at once.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api_answer.hpp"
#include "cluster/client.hpp"

namespace drain::detail {

// Whether trying the same request again later may get another answer.
bool is_transient(const SendResult& result);
// The pause before try number `tries` + 1: 1 s doubling to 8 s, or the server's hint up to 30 s.
std::chrono::milliseconds transient_pause(int tries, const SendResult& result);

// Sends `request` until it gets an answer that is not transient or `deadline` passes; returns the
// last result either way. Only requests that may be repeated are sent so: reads, and patches
// guarded by a resourceVersion (a repeat of one that got through answers 409).
boost::asio::awaitable<SendResult> send_through_passing_failures(const cluster::ClusterClient& client,
                                                                 cluster::HttpRequest request,
                                                                 std::chrono::steady_clock::time_point deadline);

}  // namespace drain::detail
