// What every benchmark program shares: whether this is a smoke run (`make bench` in CI sets
// NODEOS_BENCH_SMOKE=1 to shrink each program to a few seconds).
#pragma once

#include <cstdlib>
#include <string_view>

namespace bench {

inline bool smoke_run() {
    const char* smoke = std::getenv("NODEOS_BENCH_SMOKE");
    return smoke != nullptr && std::string_view(smoke) == "1";
}

}  // namespace bench
