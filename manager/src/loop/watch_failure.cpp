/*
 * Renders a WatchFailure as debug text by visiting the variant with one overload per alternative,
 * so an alternative added without an overload stops the build.
 */
#include "watch_failure.hpp"

#include <fmt/format.h>

namespace controller_loop {
namespace {

struct FailureDebug {
    std::string operator()(const ListFailed& failure) const { return "ListFailed(" + failure.error.debug + ")"; }
    std::string operator()(const WatchOpenFailed& failure) const {
        return "WatchOpenFailed(" + failure.error.debug + ")";
    }
    std::string operator()(const ErrorEvent& failure) const {
        // The request failures carry finished debug text, but an event's status is still
        // structured and is rendered here.
        return "ErrorEvent(" + crd::debug_text(failure.status) + ")";
    }
    std::string operator()(const StreamFailed& failure) const { return "StreamFailed(" + failure.error.debug + ")"; }
    std::string operator()(const MissingResourceVersion&) const { return "MissingResourceVersion"; }
};

}  // namespace

std::string debug_text(const WatchFailure& failure) { return std::visit(FailureDebug{}, failure); }

}  // namespace controller_loop
