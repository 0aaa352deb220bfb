/*
 * Finds the main program's read-only segments through the loader, then tells the kernel to drop
 * their whole pages and trims the heap.
 */
#include "idle_memory.hpp"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace agent {
namespace {

struct Range {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

struct ProgramSegments {
    std::array<Range, 8> read_only{};
    std::size_t count = 0;
    Range relro;
};

// The program itself comes first in the loader's list (a static program is the only entry).
int collect_program_segments(dl_phdr_info* info, std::size_t, void* data) {
    auto& segments = *static_cast<ProgramSegments*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        const Range range{info->dlpi_addr + header.p_vaddr, info->dlpi_addr + header.p_vaddr + header.p_memsz};
        if (header.p_type == PT_GNU_RELRO) segments.relro = range;
        const bool never_written = header.p_type == PT_LOAD && (header.p_flags & PF_W) == 0;
        // Segments beyond the array's eight are left out, and so simply stay mapped in.
        if (never_written && segments.count < segments.read_only.size()) {
            segments.read_only[segments.count++] = range;
        }
    }
    // A non-zero return stops dl_iterate_phdr after this first entry, so shared libraries are not
    // collected.
    return 1;
}

bool overlaps(Range a, Range b) { return a.begin < b.end && b.begin < a.end; }

}  // namespace

ReleasedMemory release_idle_memory() {
    ReleasedMemory released;
    ProgramSegments segments;
    dl_iterate_phdr(collect_program_segments, &segments);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t i = 0; i < segments.count; ++i) {
        const Range whole = segments.read_only[i];
        // Relocation wrote to these pages before they became read-only; dropping them would bring
        // back the file's unrelocated bytes.
        if (overlaps(whole, segments.relro)) continue;
        // Only pages wholly inside the segment: a page shared with a written neighbour stays.
        const std::uintptr_t begin = (whole.begin + page - 1) / page * page;
        // With 4096-byte pages, 0x1100 to 0x5200 becomes 0x2000 to 0x5000.
        const std::uintptr_t end = whole.end / page * page;
        // A segment inside one page, 0x1100 to 0x1f00, gives 0x2000 and 0x1000, and the unsigned
        // length would wrap.
        if (end <= begin) continue;
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_RANDOM);
        if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0) {
            released.program_bytes += end - begin;
        }
    }
    ::malloc_trim(0);
    return released;
}

}  // namespace agent
