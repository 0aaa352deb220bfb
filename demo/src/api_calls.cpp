/*
 * Sends one HTTP request per call and reduces the outcome to either the response body or a single
 * error text. The three public coroutines differ in method, content type and body, then hand the
 * finished request to exchange, which alone talks to the client. No JSON is parsed here; the body
 * comes back as received. The client is held by reference across the suspension, so it must
 * outlive the awaited call.
 */
#include "api_calls.hpp"

#include <utility>

#include <fmt/format.h>

namespace demo {
namespace {

boost::asio::awaitable<std::expected<std::string, std::string>> exchange(const cluster::ClusterClient& client,
                                                                         cluster::HttpRequest request) {
    // Built before the send, which moves the request away, because both error texts below still
    // name the method and path.
    const std::string what = request.method + " " + request.target;
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(fmt::format("{} failed: {}", what, answer.error().display()));
    // An answer outside 200 to 299, so also a 301, counts as a failure and its body becomes part
    // of the error.
    if (answer->status < 200 || answer->status > 299) {
        co_return std::unexpected(fmt::format("{} answered {}: {}", what, answer->status, answer->body));
    }
    co_return std::move(answer->body);
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> create_object(const cluster::ClusterClient& client,
                                                                              std::string path, std::string body) {
    cluster::HttpRequest request{"POST",
                                 std::move(path),
                                 {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                                 std::move(body)};
    co_return co_await exchange(client, std::move(request));
}

boost::asio::awaitable<std::expected<std::string, std::string>> merge_patch(const cluster::ClusterClient& client,
                                                                            std::string path, std::string body) {
    cluster::HttpRequest request{"PATCH",
                                 std::move(path),
                                 {{"Content-Type", "application/merge-patch+json"}, {"Accept", "application/json"}},
                                 std::move(body)};
    co_return co_await exchange(client, std::move(request));
}

boost::asio::awaitable<std::expected<std::string, std::string>> read_path(const cluster::ClusterClient& client,
                                                                          std::string path) {
    cluster::HttpRequest request{"GET", std::move(path), {{"Accept", "application/json"}}, {}};
    co_return co_await exchange(client, std::move(request));
}

}  // namespace demo
