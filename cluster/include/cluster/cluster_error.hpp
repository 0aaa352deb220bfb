// ClusterError: the one failure type of the request layer and the client, with its display
// text (what log lines and the controller's KubeError show) and its debug text.
// No credential ever appears in either text.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "crd/error_status.hpp"
#include "jsonread/decode_error.hpp"

namespace cluster {

class ClusterError {
    // What the kind carries: its message, the ErrorStatus of an Api error or the failure of a
    // Decode error. Kept behind one pointer: errors travel inside every result of a request,
    // and every suspended request holds such results in its frame.
    using Payload = std::variant<std::string, crd::ErrorStatus, jsonread::DecodeError>;

public:
    enum class Kind {
        Api,           // an error answer with its ErrorStatus: "ApiError: <message>: <reason> (<debug>)"
        Transport,     // the HTTP connection layer failed
        Service,       // the request pipeline failed (connect, time-out, TLS handshake): "ServiceError: "
        FromUtf8,      // an answer body that is not UTF-8: "UTF-8 Error: "
        ReadEvents,    // reading a watch stream failed: "Error reading events stream: "
        Decode,        // a JSON decoding failure: "Error deserializing response: "
        BuildRequest,  // the request could not be built: "Failed to build request: "
        InferConfig,   // no usable client configuration: "Failed to infer configuration: "
        Tls,           // the TLS configuration cannot be turned into a context
        Auth,          // authentication failed: "auth error: "
        TooLarge,      // a piece of an answer past the client's bound: "Answer too large: "
    };

    static ClusterError api(crd::ErrorStatus status);
    static ClusterError transport(std::string message);
    static ClusterError service(std::string message);
    static ClusterError from_utf8(std::string message);
    static ClusterError read_events(std::string message);
    static ClusterError decode(jsonread::DecodeError failure);
    // Request-building failures: "failed to build request: <http message>",
    // "failed to serialize body: <message>" or "failed to validate request: <message>".
    static ClusterError build_request(std::string text);
    static ClusterError infer_config(std::string message);
    static ClusterError tls(std::string message);
    static ClusterError auth(std::string message);
    static ClusterError too_large(std::string message);

    ClusterError(const ClusterError& other)
        : kind_(other.kind_), payload_(other.payload_ ? std::make_unique<const Payload>(*other.payload_) : nullptr) {}
    ClusterError& operator=(const ClusterError& other) {
        if (this != &other) *this = ClusterError(other);
        return *this;
    }
    ClusterError(ClusterError&&) noexcept = default;
    ClusterError& operator=(ClusterError&&) noexcept = default;
    ~ClusterError() = default;

    Kind kind() const { return kind_; }
    // The ErrorStatus of an Api error, else null.
    const crd::ErrorStatus* status() const;
    // The decoding failure of a Decode error, else null.
    const jsonread::DecodeError* decode_failure() const;

    std::string display() const;
    // The kind's name, then in parentheses the debug text of what it carries.
    std::string debug() const;

private:
    ClusterError(Kind kind, Payload payload);
    const std::string& message() const;

    Kind kind_;
    std::unique_ptr<const Payload> payload_;
};

}  // namespace cluster
