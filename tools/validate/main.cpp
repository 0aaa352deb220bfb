// nodeos-validate: checks a JSON file the way the operator reads it, so that a manifest or a
// captured answer can be tried before it reaches a cluster.
//
//     nodeos-validate KIND [FILE]
//     nodeos-validate --version | --help
//
// KIND is nodeos, nodeinstance, nodeos-list or nodeinstance-list; without FILE the text comes
// from standard input. Prints "ok" and exits 0, or prints the reader's message and exits 1.
// Bad usage or an unreadable file exits 2. --version prints "nodeos-validate VERSION".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "crd/decode_object.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "crd/resource_list.hpp"
#include "nodeos/version.hpp"

namespace {

constexpr std::string_view usage =
    "usage: nodeos-validate KIND [FILE]\n"
    "       nodeos-validate --version | --help\n"
    "  KIND: nodeos, nodeinstance, nodeos-list or nodeinstance-list\n"
    "  FILE: the JSON text to check; standard input when absent\n"
    "  --version: print the version; --help: this text\n";

// The reader's message for the text, or nothing when it reads.
template <class Result>
std::optional<std::string> failure_of(const Result& result) {
    if (result) return std::nullopt;
    return result.error().display();
}

std::optional<std::optional<std::string>> check(std::string_view kind, std::string_view text) {
    if (kind == "nodeos") return failure_of(crd::decode_object<crd::NodeOS>(text));
    if (kind == "nodeinstance") return failure_of(crd::decode_object<crd::NodeInstance>(text));
    if (kind == "nodeos-list") return failure_of(crd::check_list<crd::NodeOS>(text));
    if (kind == "nodeinstance-list") return failure_of(crd::check_list<crd::NodeInstance>(text));
    return std::nullopt;
}

// The whole input: a regular file mapped as it is, anything else (a pipe) read with plain large
// reads into memory of its own. A list answer can be tens of megabytes, and copying it through
// iostreams, into a zero-filled string or from one buffer to a larger one costs more than checking
// it; so does a page fault for every 4 KB of it, so that memory comes in huge pages where the
// system offers them, and grows by moving its mapping rather than its bytes.
class Input {
public:
    Input() = default;
    Input(Input&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, nullptr)),
          size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
    Input& operator=(Input&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(mapped_, other.mapped_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    ~Input() {
        if (data_) ::munmap(data_, capacity_);
    }

    static std::optional<Input> read_all(int fd) {
        // Only address space until read into.
        constexpr std::size_t first_capacity = std::size_t{64} << 20;
        Input input;
        struct stat info {};
        std::size_t capacity = first_capacity;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            if (auto mapped = map(fd, static_cast<std::size_t>(info.st_size))) return mapped;
            capacity = static_cast<std::size_t>(info.st_size) + 1;
        }
        if (!input.grow(capacity)) return std::nullopt;
        while (true) {
            if (input.capacity_ == input.size_ && !input.grow(input.capacity_ * 2)) return std::nullopt;
            ssize_t got = ::read(fd, input.data_ + input.size_, input.capacity_ - input.size_);
            if (got == 0) return input;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::nullopt;
            input.size_ += static_cast<std::size_t>(got);
        }
    }

    std::string_view text() const { return mapped_ ? std::string_view(mapped_, size_) : std::string_view(data_, size_); }

private:
    // The file's pages as they are, read ahead; unmapped by the end of the process. An empty file
    // cannot be mapped and is read instead.
    static std::optional<Input> map(int fd, std::size_t size) {
        if (size == 0) return std::nullopt;
        void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (pages == MAP_FAILED) return std::nullopt;
        Input input;
        input.mapped_ = static_cast<const char*>(pages);
        input.size_ = size;
        return input;
    }

    bool grow(std::size_t capacity) {
        void* grown = data_ ? ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                            : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                                     -1, 0);
        if (grown == MAP_FAILED) return false;
        (void)::madvise(grown, capacity, MADV_HUGEPAGE);  // a hint: without it, plain pages
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
        return true;
    }

    char* data_ = nullptr;
    const char* mapped_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::cout << "nodeos-validate " << nodeos::version() << '\n';
        return 0;
    }
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << usage;
        return 0;
    }
    if (argc < 2 || argc > 3) {
        std::cerr << usage;
        return 2;
    }
    std::optional<Input> input;
    if (argc == 3) {
        int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::cerr << "nodeos-validate: cannot open " << argv[2] << ": " << std::strerror(errno)
                      << '\n';
            return 2;
        }
        input = Input::read_all(fd);
        ::close(fd);
    } else {
        input = Input::read_all(STDIN_FILENO);
    }
    if (!input) {
        std::cerr << "nodeos-validate: cannot read the input\n";
        return 2;
    }
    const auto outcome = check(argv[1], input->text());
    if (!outcome) {
        std::cerr << "nodeos-validate: unknown kind " << argv[1] << '\n' << usage;
        return 2;
    }
    if (*outcome) {
        std::cout << **outcome << '\n';
        return 1;
    }
    std::cout << "ok\n";
    return 0;
}
