#include "logging/logger.hpp"

namespace logging {
namespace {
// The span each thread is in; work that moves between threads re-enters its span on every
// resumption (see SpanExecutor in the controller loop), so this is never stale.
thread_local SpanRef current_on_this_thread;
}  // namespace

SpanRef make_span(std::string name, std::vector<Field> fields) {
    return std::make_shared<const Span>(Span{std::move(name), std::move(fields), current_on_this_thread});
}

SpanRef current_span() { return current_on_this_thread; }

SpanScope::SpanScope(SpanRef span) : previous_(std::move(current_on_this_thread)) {
    current_on_this_thread = std::move(span);
}

SpanScope::~SpanScope() { current_on_this_thread = std::move(previous_); }

}  // namespace logging
