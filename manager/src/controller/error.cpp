// Display and debug texts of the controller's Error. Payload texts are carried as they are: a
// server message with a line break keeps it in the display text; only the debug form escapes.
#include "controller/error.hpp"

#include <string>
#include <type_traits>

#include "jsonread/decode_error.hpp"

namespace controller {
namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

std::string Error::display() const {
    return std::visit(
        Overloaded{
            [](const KubeError& e) { return "Kubernetes reported error: " + e.error.display(); },
            [](const NamespaceNotFound& e) { return "Namespace not found for NodeOS " + e.name; },
            [](const CountNodesError& e) { return "Failed to count nodes: " + e.text; },
            [](const NodeValueError& e) { return "Failed to set value: " + e.text; },
        },
        case_);
}

std::string Error::debug() const {
    return std::visit(
        Overloaded{
            [](const KubeError& e) { return "KubeError(" + e.error.debug() + ")"; },
            [](const NamespaceNotFound& e) { return "NamespaceNotFound(" + jsonread::debug_quote(e.name) + ")"; },
            [](const CountNodesError& e) { return "CountNodesError(" + jsonread::debug_quote(e.text) + ")"; },
            [](const NodeValueError& e) { return "NodeValueError(" + jsonread::debug_quote(e.text) + ")"; },
        },
        case_);
}

}  // namespace controller
