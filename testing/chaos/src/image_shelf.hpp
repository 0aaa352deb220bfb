// The images of a chaos run on a real HTTPS artefact server (TLS from the test CA, a client
// certificate demanded): one image per target version under a path of its own, named by a NodeOS
// with its checksum, the CA and the client certificate. Each image meets faults drawn from the
// seed when it is published: its first answer is cut after some bytes, and its first answers carry
// one changed byte until enough requests came for it. So an agent must resume a cut transfer,
// notice a wrong hash and fetch again; an installer given a wrong file shows in its log.
// publish() is called from one thread, repair_when_due() from another; they meet under a lock.
#pragma once

#include "chaos_objects.hpp"

#include "download_testing/artefact_server.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace chaos {

struct ImageFaultCounts {
    std::size_t cut_answers = 0;        // images whose first (cut) answer was asked for
    std::size_t corrupted_answers = 0;  // answers with the changed byte, at least
};

class ImageShelf {
public:
    explicit ImageShelf(std::uint32_t seed);  // starts the server; throws when it cannot
    ~ImageShelf();
    ImageShelf(const ImageShelf&) = delete;
    ImageShelf& operator=(const ImageShelf&) = delete;

    ImageSource publish(const std::string& version);
    // Serves the true bytes of an image once enough corrupted answers were asked for.
    void repair_when_due();
    ImageFaultCounts counts() const;

private:
    struct Published {
        std::string path;
        std::string bytes;
        std::size_t corrupted_until = 0;          // requests answered with the changed byte
        std::optional<std::size_t> corrupted_seen;  // once repaired: how many there were
    };

    std::size_t requests_for(const std::string& path) const;

    std::unique_ptr<download::testing::ArtefactServer> server_;
    std::mt19937 random_;
    mutable std::mutex published_guard_;
    std::vector<Published> published_;
};

}  // namespace chaos
