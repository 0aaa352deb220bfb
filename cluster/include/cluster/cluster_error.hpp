// ClusterError: the one failure type of the request layer and the client, with its display
// text (what log lines and the controller's KubeError show) and its debug text.
// No credential ever appears in either text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "crd/error_status.hpp"
#include "jsonread/decode_error.hpp"

namespace cluster {

class ClusterError {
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

    Kind kind() const { return body_->kind; }
    // The ErrorStatus of an Api error, else null.
    const crd::ErrorStatus* status() const { return body_->status ? &*body_->status : nullptr; }
    // The decoding failure of a Decode error, else null.
    const jsonread::DecodeError* decode_failure() const { return body_->decode ? &*body_->decode : nullptr; }

    std::string display() const;
    // The kind's name, then in parentheses the debug text of what it carries.
    std::string debug() const;

private:
    struct Body {
        Kind kind;
        std::string message;
        std::optional<crd::ErrorStatus> status;
        std::optional<jsonread::DecodeError> decode;
    };
    explicit ClusterError(Body body) : body_(std::make_shared<const Body>(std::move(body))) {}
    static ClusterError with_message(Kind kind, std::string message);

    // Never changed once made, so copies share it: an error is then two pointers wide, and the
    // results and suspended request frames that may hold one stay small.
    std::shared_ptr<const Body> body_;
};

}  // namespace cluster
