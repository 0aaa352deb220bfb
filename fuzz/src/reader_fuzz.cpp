// Fuzz target: the typed reader of every kind, each given the same text. Each reading gives the
// value or one one-line message placed inside the text; reading twice gives the same; no
// clientkey value shows in a failure, nor in the debug text of a NodeOS.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crd/error_status.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "crd/resource_event.hpp"
#include "crd/resource_list.hpp"
#include "json_secrets.hpp"
#include "properties.hpp"
#include "summaries.hpp"

namespace {

// A NodeOS's debug text must be the same whatever its clientkey holds.
void require_clientkey_hidden(const crd::NodeOS& object) {
    crd::NodeOS without = object;
    without.spec.clientkey = object.spec.clientkey.empty() ? "x" : "";
    fuzz::require(crd::debug_text(without) == crd::debug_text(object),
                  "the debug text of a NodeOS does not depend on its clientkey", crd::debug_text(object));
}

void require_clientkeys_hidden(const crd::NodeOS& object) { require_clientkey_hidden(object); }
void require_clientkeys_hidden(const crd::NodeInstance&) {}
void require_clientkeys_hidden(const crd::ErrorStatus&) {}

template <class T>
void require_clientkeys_hidden(const crd::ResourceList<T>& list) {
    for (const auto& item : list.items) require_clientkeys_hidden(item);
}

template <class T>
void require_clientkeys_hidden(const crd::ResourceEvent<T>& event) {
    if (const auto* added = std::get_if<crd::Added<T>>(&event)) require_clientkeys_hidden(added->object);
    if (const auto* modified = std::get_if<crd::Modified<T>>(&event)) require_clientkeys_hidden(modified->object);
    if (const auto* deleted = std::get_if<crd::Deleted<T>>(&event)) require_clientkeys_hidden(deleted->object);
}

template <class Decode>
void check_reader(std::string_view text, Decode decode) {
    const auto first = decode(text);
    const auto second = decode(text);
    fuzz::require(fuzz::summary(first) == fuzz::summary(second), "reading is deterministic", fuzz::summary(first));
    if (first) {
        require_clientkeys_hidden(*first);
        return;
    }
    fuzz::require_position_inside(first.error(), text);
    fuzz::require_no_secret(text, fuzz::clientkey_values(text), [&](std::string_view input) {
        const auto again = decode(input);
        return again ? std::string() : again.error().display() + "\n" + again.error().debug();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_reader(text, &crd::decode_nodeos);
    check_reader(text, &crd::decode_nodeinstance);
    check_reader(text, &crd::decode_list<crd::NodeOS>);
    check_reader(text, &crd::decode_list<crd::NodeInstance>);
    check_reader(text, &crd::decode_event<crd::NodeOS>);
    check_reader(text, &crd::decode_event<crd::NodeInstance>);
    check_reader(text, &crd::decode_error_status);
    return 0;
}
