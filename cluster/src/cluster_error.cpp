#include "cluster/cluster_error.hpp"

#include "jsonread/decode_error.hpp"

namespace cluster {

namespace {

// The fixed prefixes of the two kinds whose wording is ours to choose.
constexpr const char* transport_prefix = "HttpError: ";
constexpr const char* tls_prefix = "TlsError: ";

const char* kind_name(ClusterError::Kind kind) {
    switch (kind) {
        case ClusterError::Kind::Api: return "Api";
        case ClusterError::Kind::Transport: return "Transport";
        case ClusterError::Kind::Service: return "Service";
        case ClusterError::Kind::FromUtf8: return "FromUtf8";
        case ClusterError::Kind::ReadEvents: return "ReadEvents";
        case ClusterError::Kind::Decode: return "Decode";
        case ClusterError::Kind::BuildRequest: return "BuildRequest";
        case ClusterError::Kind::InferConfig: return "InferConfig";
        case ClusterError::Kind::Tls: return "Tls";
        case ClusterError::Kind::Auth: return "Auth";
    }
    return "Unknown";
}

}  // namespace

ClusterError ClusterError::with_message(Kind kind, std::string message) {
    return ClusterError(Body{kind, std::move(message), {}, {}});
}

ClusterError ClusterError::api(crd::ErrorStatus status) { return ClusterError(Body{Kind::Api, {}, std::move(status), {}}); }

ClusterError ClusterError::transport(std::string message) { return with_message(Kind::Transport, std::move(message)); }
ClusterError ClusterError::service(std::string message) { return with_message(Kind::Service, std::move(message)); }
ClusterError ClusterError::from_utf8(std::string message) { return with_message(Kind::FromUtf8, std::move(message)); }
ClusterError ClusterError::read_events(std::string message) { return with_message(Kind::ReadEvents, std::move(message)); }

ClusterError ClusterError::decode(jsonread::DecodeError failure) {
    return ClusterError(Body{Kind::Decode, {}, {}, std::move(failure)});
}

ClusterError ClusterError::build_request(std::string text) { return with_message(Kind::BuildRequest, std::move(text)); }
ClusterError ClusterError::infer_config(std::string message) { return with_message(Kind::InferConfig, std::move(message)); }
ClusterError ClusterError::tls(std::string message) { return with_message(Kind::Tls, std::move(message)); }
ClusterError ClusterError::auth(std::string message) { return with_message(Kind::Auth, std::move(message)); }

std::string ClusterError::display() const {
    const Body& body = *body_;
    switch (body.kind) {
        case Kind::Api:
            return "ApiError: " + body.status->message + ": " + body.status->reason + " (" + crd::debug_text(*body.status) + ")";
        case Kind::Transport: return transport_prefix + body.message;
        case Kind::Service: return "ServiceError: " + body.message;
        case Kind::FromUtf8: return "UTF-8 Error: " + body.message;
        case Kind::ReadEvents: return "Error reading events stream: " + body.message;
        case Kind::Decode: return "Error deserializing response: " + body.decode->display();
        case Kind::BuildRequest: return "Failed to build request: " + body.message;
        case Kind::InferConfig: return "Failed to infer configuration: " + body.message;
        case Kind::Tls: return tls_prefix + body.message;
        case Kind::Auth: return "auth error: " + body.message;
    }
    return body.message;
}

std::string ClusterError::debug() const {
    std::string carried;
    const Body& body = *body_;
    if (body.kind == Kind::Api) {
        carried = crd::debug_text(*body.status);
    } else if (body.kind == Kind::Decode) {
        carried = body.decode->debug();
    } else {
        carried = jsonread::debug_quote(body.message);
    }
    return std::string(kind_name(body.kind)) + "(" + carried + ")";
}

}  // namespace cluster
