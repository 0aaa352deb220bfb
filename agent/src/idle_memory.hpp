// An agent spends nearly all its life idle, on every node, so what it holds while idle is what it
// costs. Getting there runs much code that will not run again for a long time (the kubeconfig,
// TLS handshakes, the first lists, a whole download and install), and that code stays mapped and
// counted in the agent's resident memory, as do the heap pages it freed.
#pragma once

#include <cstddef>

namespace agent {

struct ReleasedMemory {
    std::size_t program_bytes = 0;  // read-only pages of the program file taken out of the page tables
};

// Drops the never-written pages of the program's own file (its code and read-only data) from the
// process's page tables, and hands free heap pages back to the system. The file's pages stay in
// the page cache: whatever runs again maps back the page it needs at the cost of a minor fault.
// Those pages are also marked for random access, so that such a fault maps that one page rather
// than the kernel's usual 64 KiB around it (what keeps an idle agent small); a page no longer
// cached is then read on its own, a cost paid once when work begins. Pages written since the start
// (relocated read-only data, data, the heap's live objects) are never touched.
ReleasedMemory release_idle_memory();

}  // namespace agent
