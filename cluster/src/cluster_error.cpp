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

ClusterError ClusterError::api(crd::ErrorStatus status) {
    ClusterError error(Kind::Api, {});
    error.status_ = std::move(status);
    return error;
}

ClusterError ClusterError::transport(std::string message) { return {Kind::Transport, std::move(message)}; }
ClusterError ClusterError::service(std::string message) { return {Kind::Service, std::move(message)}; }
ClusterError ClusterError::from_utf8(std::string message) { return {Kind::FromUtf8, std::move(message)}; }
ClusterError ClusterError::read_events(std::string message) { return {Kind::ReadEvents, std::move(message)}; }

ClusterError ClusterError::decode(jsonread::DecodeError failure) {
    ClusterError error(Kind::Decode, {});
    error.decode_ = std::move(failure);
    return error;
}

ClusterError ClusterError::build_request(std::string text) { return {Kind::BuildRequest, std::move(text)}; }
ClusterError ClusterError::infer_config(std::string message) { return {Kind::InferConfig, std::move(message)}; }
ClusterError ClusterError::tls(std::string message) { return {Kind::Tls, std::move(message)}; }
ClusterError ClusterError::auth(std::string message) { return {Kind::Auth, std::move(message)}; }

std::string ClusterError::display() const {
    switch (kind_) {
        case Kind::Api:
            return "ApiError: " + status_->message + ": " + status_->reason + " (" + crd::debug_text(*status_) + ")";
        case Kind::Transport: return transport_prefix + message_;
        case Kind::Service: return "ServiceError: " + message_;
        case Kind::FromUtf8: return "UTF-8 Error: " + message_;
        case Kind::ReadEvents: return "Error reading events stream: " + message_;
        case Kind::Decode: return "Error deserializing response: " + decode_->display();
        case Kind::BuildRequest: return "Failed to build request: " + message_;
        case Kind::InferConfig: return "Failed to infer configuration: " + message_;
        case Kind::Tls: return tls_prefix + message_;
        case Kind::Auth: return "auth error: " + message_;
    }
    return message_;
}

std::string ClusterError::debug() const {
    std::string carried;
    if (kind_ == Kind::Api) {
        carried = crd::debug_text(*status_);
    } else if (kind_ == Kind::Decode) {
        carried = decode_->debug();
    } else {
        carried = jsonread::debug_quote(message_);
    }
    return std::string(kind_name(kind_)) + "(" + carried + ")";
}

}  // namespace cluster
