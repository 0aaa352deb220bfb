#include "signature/envelope.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "signature/base64.hpp"

namespace signature {

namespace {

namespace json = boost::json;

std::unexpected<std::string> not_envelope(std::string message) { return std::unexpected(std::move(message)); }

// A member that must be a string; nullptr when it is missing or of another type.
const json::string* string_member(const json::object& object, std::string_view key) {
    const json::value* member = object.if_contains(key);
    return member ? member->if_string() : nullptr;
}

std::expected<EnvelopeSignature, std::string> read_signature(const json::value& value, std::size_t index) {
    const json::object* object = value.if_object();
    if (!object) return not_envelope(fmt::format("signatures[{}] is not an object", index));
    const json::string* sig = string_member(*object, "sig");
    if (!sig) return not_envelope(fmt::format("signatures[{}].sig is missing or not a string", index));
    auto decoded = decode_base64(*sig);
    if (!decoded) return not_envelope(fmt::format("signatures[{}].sig is not valid base64", index));
    EnvelopeSignature signature{{}, std::move(*decoded)};
    if (const json::value* keyid = object->if_contains("keyid")) {
        if (!keyid->is_string()) return not_envelope(fmt::format("signatures[{}].keyid is not a string", index));
        signature.keyid = keyid->get_string();
    }
    return signature;
}

}  // namespace

std::expected<Envelope, std::string> parse_envelope(std::string_view text) {
    if (text.size() > most_envelope_bytes) {
        return not_envelope(fmt::format("it is larger than {} KiB", most_envelope_bytes / 1024));
    }
    boost::system::error_code failed;
    const json::value document = json::parse(text, failed);
    if (failed) return not_envelope(fmt::format("not JSON: {}", failed.message()));
    const json::object* object = document.if_object();
    if (!object) return not_envelope("not a JSON object");

    Envelope envelope;
    const json::string* payload_type = string_member(*object, "payloadType");
    if (!payload_type) return not_envelope("\"payloadType\" is missing or not a string");
    envelope.payload_type = *payload_type;
    const json::string* payload = string_member(*object, "payload");
    if (!payload) return not_envelope("\"payload\" is missing or not a string");
    auto decoded = decode_base64(*payload);
    if (!decoded) return not_envelope("\"payload\" is not valid base64");
    envelope.payload = std::move(*decoded);
    const json::value* signatures = object->if_contains("signatures");
    if (!signatures || !signatures->is_array() || signatures->get_array().empty()) {
        return not_envelope("\"signatures\" is missing, empty or not an array");
    }
    const json::array& list = signatures->get_array();
    for (std::size_t index = 0; index < list.size(); ++index) {
        auto read = read_signature(list[index], index);
        if (!read) return std::unexpected(std::move(read.error()));
        envelope.signatures.push_back(std::move(*read));
    }
    return envelope;
}

std::string serialize_envelope(const Envelope& envelope) {
    json::array signatures;
    for (const EnvelopeSignature& signature : envelope.signatures) {
        json::object entry;
        if (!signature.keyid.empty()) entry["keyid"] = signature.keyid;
        entry["sig"] = encode_base64(signature.sig);
        signatures.push_back(std::move(entry));
    }
    const json::object object{{"payloadType", envelope.payload_type},
                              {"payload", encode_base64(envelope.payload)},
                              {"signatures", std::move(signatures)}};
    return json::serialize(object);
}

std::string pre_authentication_encoding(std::string_view payload_type, std::string_view payload) {
    return fmt::format("DSSEv1 {} {} {} {}", payload_type.size(), payload_type, payload.size(), payload);
}

}  // namespace signature
