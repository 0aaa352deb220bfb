/*
 * Installs one capturing sink, without colours, on the first call, and aborts if another logger
 * was installed before it.
 */
#include <cstdlib>

#include "logging/capture_sink.hpp"

namespace logging {

CaptureSink& install_capture_sink() {
    static CaptureSink* sink = [] {
        auto owned = std::make_unique<CaptureSink>();
        CaptureSink* raw = owned.get();
        if (!install(std::move(owned), false)) std::abort();
        return raw;
    }();
    return *sink;
}

}  // namespace logging
