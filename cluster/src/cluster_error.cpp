/*
 * Makes the library's errors and puts them into words. The factories pair a kind with its payload:
 * an ErrorStatus for Api, a DecodeError for Decode and a string for the other kinds. display gives
 * the sentence for a user, debug the kind's name around its payload. Both read the payload through
 * carried_or_empty, so they also work on an error that has been moved from.
 */
#include "cluster/cluster_error.hpp"

#include "jsonread/decode_error.hpp"

namespace cluster {

namespace {

// The fixed prefixes of the two kinds whose wording is ours to choose.
constexpr const char* transport_prefix = "HttpError: ";
constexpr const char* tls_prefix = "TlsError: ";

// The switch has no default, so a compiler can warn when a new kind is not listed here. The return
// after it serves a value outside the enumeration.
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
        case ClusterError::Kind::TooLarge: return "TooLarge";
    }
    return "Unknown";
}

// What a payload carries of one type; a moved-from error (no payload) reads as an empty value.
template <class Carried, class Payload>
const Carried& carried_or_empty(const Payload* payload) {
    // A static object lets the function return a reference that stays valid when there is no
    // payload to refer to.
    static const Carried empty{};
    const Carried* carried = payload ? std::get_if<Carried>(payload) : nullptr;
    return carried ? *carried : empty;
}

}  // namespace

// The payload lives on the heap and is const. Moving an error passes the pointer on and leaves the
// source with its kind but no payload, which is why the readers below check for null.
ClusterError::ClusterError(Kind kind, Payload payload)
    : kind_(kind), payload_(std::make_unique<const Payload>(std::move(payload))) {}

// Null for the other kinds and for a moved-from error. The pointer leads into the payload and must
// not be used after that is destroyed.
const crd::ErrorStatus* ClusterError::status() const {
    return payload_ ? std::get_if<crd::ErrorStatus>(payload_.get()) : nullptr;
}

const jsonread::DecodeError* ClusterError::decode_failure() const {
    return payload_ ? std::get_if<jsonread::DecodeError>(payload_.get()) : nullptr;
}

// Empty for Api and Decode errors, whose payload is not a string; use status() or decode_failure()
// for those.
const std::string& ClusterError::message() const { return carried_or_empty<std::string>(payload_.get()); }

ClusterError ClusterError::api(crd::ErrorStatus status) { return {Kind::Api, std::move(status)}; }

ClusterError ClusterError::transport(std::string message) { return {Kind::Transport, std::move(message)}; }
ClusterError ClusterError::service(std::string message) { return {Kind::Service, std::move(message)}; }
ClusterError ClusterError::from_utf8(std::string message) { return {Kind::FromUtf8, std::move(message)}; }
ClusterError ClusterError::read_events(std::string message) { return {Kind::ReadEvents, std::move(message)}; }

ClusterError ClusterError::decode(jsonread::DecodeError failure) { return {Kind::Decode, std::move(failure)}; }

ClusterError ClusterError::build_request(std::string text) { return {Kind::BuildRequest, std::move(text)}; }
ClusterError ClusterError::infer_config(std::string message) { return {Kind::InferConfig, std::move(message)}; }
ClusterError ClusterError::tls(std::string message) { return {Kind::Tls, std::move(message)}; }
ClusterError ClusterError::auth(std::string message) { return {Kind::Auth, std::move(message)}; }
ClusterError ClusterError::too_large(std::string message) { return {Kind::TooLarge, std::move(message)}; }

std::string ClusterError::display() const {
    switch (kind_) {
        case Kind::Api:
        {
            const auto& status = carried_or_empty<crd::ErrorStatus>(payload_.get());
            // With the message "pod gone" and the reason "NotFound" this begins "ApiError: pod
            // gone: NotFound (" and ends with the debug text of the whole status.
            return "ApiError: " + status.message + ": " + status.reason + " (" + crd::debug_text(status) + ")";
        }
        case Kind::Transport: return transport_prefix + message();
        case Kind::Service: return "ServiceError: " + message();
        case Kind::FromUtf8: return "UTF-8 Error: " + message();
        case Kind::ReadEvents: return "Error reading events stream: " + message();
        case Kind::Decode: return "Error deserializing response: " + carried_or_empty<jsonread::DecodeError>(payload_.get()).display();
        case Kind::BuildRequest: return "Failed to build request: " + message();
        case Kind::InferConfig: return "Failed to infer configuration: " + message();
        case Kind::Tls: return tls_prefix + message();
        case Kind::Auth: return "auth error: " + message();
        case Kind::TooLarge: return "Answer too large: " + message();
    }
    // Reached just when kind_ holds a value outside the enumeration, as each listed kind returns
    // above.
    return message();
}

std::string ClusterError::debug() const {
    std::string carried;
    if (kind_ == Kind::Api) {
        carried = crd::debug_text(carried_or_empty<crd::ErrorStatus>(payload_.get()));
    } else if (kind_ == Kind::Decode) {
        carried = carried_or_empty<jsonread::DecodeError>(payload_.get()).debug();
    } else {
        // The string kinds are quoted by debug_quote, while a status or decode failure brings its
        // own debug form.
        carried = jsonread::debug_quote(message());
    }
    return std::string(kind_name(kind_)) + "(" + carried + ")";
}

}  // namespace cluster
