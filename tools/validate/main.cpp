// nodeos-validate: checks a JSON file the way the operator reads it, so that a manifest or a
// captured answer can be tried before it reaches a cluster.
//
//     nodeos-validate KIND [FILE]
//
// KIND is nodeos, nodeinstance, nodeos-list or nodeinstance-list; without FILE the text comes
// from standard input. Prints "ok" and exits 0, or prints the reader's message and exits 1.
// Bad usage or an unreadable file exits 2.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "crd/decode_object.hpp"
#include "crd/nodeinstance.hpp"
#include "crd/nodeos.hpp"
#include "crd/resource_list.hpp"

namespace {

constexpr std::string_view usage =
    "usage: nodeos-validate KIND [FILE]\n"
    "  KIND: nodeos, nodeinstance, nodeos-list or nodeinstance-list\n"
    "  FILE: the JSON text to check; standard input when absent\n";

// The reader's message for the text, or nothing when it reads.
template <class Result>
std::optional<std::string> failure_of(const Result& result) {
    if (result) return std::nullopt;
    return result.error().display();
}

std::optional<std::optional<std::string>> check(std::string_view kind, std::string_view text) {
    if (kind == "nodeos") return failure_of(crd::decode_object<crd::NodeOS>(text));
    if (kind == "nodeinstance") return failure_of(crd::decode_object<crd::NodeInstance>(text));
    if (kind == "nodeos-list") return failure_of(crd::decode_list<crd::NodeOS>(text));
    if (kind == "nodeinstance-list") return failure_of(crd::decode_list<crd::NodeInstance>(text));
    return std::nullopt;
}

std::optional<std::string> read_all(std::istream& in) {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buffer).str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << usage;
        return 2;
    }
    std::optional<std::string> text;
    if (argc == 3) {
        std::ifstream file(argv[2], std::ios::binary);
        if (!file) {
            std::cerr << "nodeos-validate: cannot open " << argv[2] << ": " << std::strerror(errno)
                      << '\n';
            return 2;
        }
        text = read_all(file);
    } else {
        text = read_all(std::cin);
    }
    if (!text) {
        std::cerr << "nodeos-validate: cannot read the input\n";
        return 2;
    }
    const auto outcome = check(argv[1], *text);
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
