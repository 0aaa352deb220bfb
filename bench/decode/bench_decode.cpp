// Decoding speed of a NodeInstance list answer as the API server sends it (compact JSON,
// full metadata per item), in bytes per second and heap allocations per item: read into views
// as the operator reads it (the first list of the process apart, cold), and into owning values.
//
// NODEOS_BENCH_SMOKE=1 runs each case only briefly, to check that the program works.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeinstance_list.hpp"
#include "crd/resource_list.hpp"
#include "jsonread/tape.hpp"

// Counting allocations needs the global allocation functions replaced; the counter is the
// only state of its kind in this program.
namespace {
std::atomic<std::size_t> allocation_count{0};
}

// GCC cannot see that the replaced operator new below allocates with malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    // The benchmarks run on one thread; a plain load and store spares the locked increment that
    // would otherwise add its own cost to every allocation measured.
    allocation_count.store(allocation_count.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

std::string nodeinstance_item(std::size_t index) {
    const std::string name = fmt::format("node-{:06}", index);
    const std::string applied = fmt::format(
        R"({{\"apiVersion\":\"upgrade.nodeos.dev/v1\",\"kind\":\"NodeInstance\",)"
        R"(\"metadata\":{{\"annotations\":{{}},\"name\":\"{0}\",\"namespace\":\"prod\"}},)"
        R"(\"spec\":{{\"hostname\":\"{0}.cluster.local\",\"status\":\"idle\",)"
        R"(\"upcount\":0,\"upversion\":\"8.1.0\",\"version\":\"8.1.0\"}}}}\n)",
        name);
    return fmt::format(
        R"({{"apiVersion":"upgrade.nodeos.dev/v1","kind":"NodeInstance","metadata":{{)"
        R"("annotations":{{"kubectl.kubernetes.io/last-applied-configuration":"{1}",)"
        R"("nodeos.dev/owner":"team-os"}},"creationTimestamp":"2026-01-02T03:04:05Z",)"
        R"("generation":{2},"labels":{{"app.kubernetes.io/name":"nodeinstance",)"
        R"("nodeos.dev/pool":"pool-{3}","topology.kubernetes.io/zone":"zone-a"}},)"
        R"("managedFields":[{{"apiVersion":"upgrade.nodeos.dev/v1","fieldsType":"FieldsV1",)"
        R"("fieldsV1":{{"f:metadata":{{"f:annotations":{{".":{{}},)"
        R"("f:kubectl.kubernetes.io/last-applied-configuration":{{}}}},"f:labels":{{".":{{}},)"
        R"("f:app.kubernetes.io/name":{{}},"f:nodeos.dev/pool":{{}}}}}},"f:spec":{{".":{{}},)"
        R"("f:hostname":{{}},"f:status":{{}},"f:upcount":{{}},"f:upversion":{{}},"f:version":{{}}}}}},)"
        R"("manager":"kubectl-client-side-apply","operation":"Update","time":"2026-01-02T03:04:05Z"}}],)"
        R"("name":"{0}","namespace":"prod","resourceVersion":"{4}",)"
        R"("uid":"6f1c9a52-{5:04x}-4b7e-9d21-{5:012x}"}},"spec":{{"hostname":"{0}.cluster.local",)"
        R"("status":"idle","upversion":"8.2.1","version":"8.1.0","upcount":0}},)"
        R"("status":{{"phase":"Ready"}}}})",
        name, applied, index % 7 + 1, index % 16, 1000000 + index, index);
}

std::string nodeinstance_list(std::size_t items) {
    std::string text =
        R"({"apiVersion":"upgrade.nodeos.dev/v1","items":[)";
    for (std::size_t i = 0; i < items; ++i) {
        if (i != 0) text += ',';
        text += nodeinstance_item(i);
    }
    text += R"(],"kind":"NodeInstanceList","metadata":{"continue":"","resourceVersion":"2000000"}})";
    return text;
}

// The operator's read: the answer arrives in a body buffer that the list then owns, the items
// are views, and dropping the list (timed) gives body and arena back for the next answer.
void read_nodeinstance_list_views(benchmark::State& state) {
    const auto items = static_cast<std::size_t>(state.range(0));
    const std::string text = nodeinstance_list(items);
    const std::size_t allocations_before = allocation_count.load();
    for (auto _ : state) {
        std::string body = text;  // as the answer's bytes land in the body buffer
        auto list = crd::NodeInstanceList::read(body);
        if (!list || list->items().size() != items) {
            state.SkipWithError("the generated list does not read");
            return;
        }
        benchmark::DoNotOptimize(list);
    }
    const std::size_t allocations = allocation_count.load() - allocations_before;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["allocs_per_item"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * items);
}
// Registered first, once: the first list a process reads, with no memory of earlier ones to reuse.
BENCHMARK(read_nodeinstance_list_views)->Name("read_nodeinstance_list_views_cold")->Arg(5000)->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(read_nodeinstance_list_views)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void decode_nodeinstance_list(benchmark::State& state) {
    const auto items = static_cast<std::size_t>(state.range(0));
    const std::string text = nodeinstance_list(items);
    if (!crd::decode_list<crd::NodeInstance>(text)) {
        state.SkipWithError("the generated list does not decode");
        return;
    }
    const std::size_t allocations_before = allocation_count.load();
    for (auto _ : state) {
        auto list = crd::decode_list<crd::NodeInstance>(text);
        benchmark::DoNotOptimize(list);
    }
    const std::size_t allocations = allocation_count.load() - allocations_before;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["allocs_per_item"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * items);
    state.counters["bytes_per_item"] = static_cast<double>(text.size()) / static_cast<double>(items);
}
BENCHMARK(decode_nodeinstance_list)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The same decode with the freeing of each decoded list left out of the time: what reading
// costs apart from giving the memory back.
void decode_nodeinstance_list_without_freeing(benchmark::State& state) {
    const std::string text = nodeinstance_list(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto list = crd::decode_list<crd::NodeInstance>(text);
        benchmark::DoNotOptimize(list);
        state.PauseTiming();
        list = std::unexpected(jsonread::DecodeError{});
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(decode_nodeinstance_list_without_freeing)->Arg(5000)->Unit(benchmark::kMillisecond);

// The validating parse alone, items handed over one by one as the list reader gets them but
// not read: the floor under the decode.
void tokenize_nodeinstance_list(benchmark::State& state) {
    const std::string text = nodeinstance_list(static_cast<std::size_t>(state.range(0)));
    auto ignore = [](void*, const jsonread::Token*, std::size_t) { return true; };
    const jsonread::ElementSink sink{"items", ignore, nullptr, nullptr};
    for (auto _ : state) {
        jsonread::Tape tape;
        const bool loaded = tape.load_streaming(text, sink);
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(tokenize_nodeinstance_list)->Arg(5000)->Unit(benchmark::kMillisecond);

// Does nothing with the parser's events: what is left is the parser's own validating walk.
struct IgnoringHandler {
    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;
    static constexpr std::size_t max_object_size = std::size_t{1} << 32;
    static constexpr std::size_t max_array_size = std::size_t{1} << 32;
    static constexpr std::size_t max_key_size = std::size_t{1} << 32;
    static constexpr std::size_t max_string_size = std::size_t{1} << 32;
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t, error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t, error_code&) { return true; }
    bool on_key_part(string_view, std::size_t, error_code&) { return true; }
    bool on_key(string_view, std::size_t, error_code&) { return true; }
    bool on_string_part(string_view, std::size_t, error_code&) { return true; }
    bool on_string(string_view, std::size_t, error_code&) { return true; }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, string_view, error_code&) { return true; }
    bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
    bool on_double(double, string_view, error_code&) { return true; }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

// The library parser alone, its events ignored: the floor under every reader built on it.
void parse_nodeinstance_list_ignoring_events(benchmark::State& state) {
    const std::string text = nodeinstance_list(static_cast<std::size_t>(state.range(0)));
    boost::json::parse_options options;
    options.max_depth = 512;
    for (auto _ : state) {
        boost::json::basic_parser<IgnoringHandler> parser(options);
        boost::json::error_code failed;
        benchmark::DoNotOptimize(parser.write_some(false, text.data(), text.size(), failed));
        if (failed) {
            state.SkipWithError("the generated list does not parse");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parse_nodeinstance_list_ignoring_events)->Arg(5000)->Unit(benchmark::kMillisecond);

// Copying an already decoded list makes the same allocations and text copies as decoding it,
// and its destruction the same frees: the floor that no reader of these types gets under.
void copy_decoded_nodeinstance_list(benchmark::State& state) {
    const std::string text = nodeinstance_list(static_cast<std::size_t>(state.range(0)));
    const auto decoded = crd::decode_list<crd::NodeInstance>(text);
    if (!decoded) {
        state.SkipWithError("the generated list does not decode");
        return;
    }
    for (auto _ : state) {
        crd::ResourceList<crd::NodeInstance> copy = *decoded;
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(copy_decoded_nodeinstance_list)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The operator keeps freed blocks of any list size in its heap for the next answer (see its
    // heap policy); without that, every list of megabytes would be fresh pages from the kernel.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    std::vector<char*> arguments(argv, argv + argc);
    std::string smoke_time = "--benchmark_min_time=0.01";
    if (bench::smoke_run()) arguments.push_back(smoke_time.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
