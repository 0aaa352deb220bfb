#include "install_judge.hpp"

#include "history_json.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace chaos {

namespace {

using ImageKey = std::tuple<std::string, std::string, std::string>;  // namespace, opstype, osversion

// A NodeOS checksum may carry "sha256:" and upper-case digits; sha256sum prints neither.
std::string plain_checksum(std::string text) {
    if (text.starts_with("sha256:")) text.erase(0, 7);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Every checksum each NodeOS named for its version ("" for no image).
std::map<ImageKey, std::set<std::string>> named_images(const std::vector<testcluster::HistoryEntry>& history) {
    std::map<ImageKey, std::set<std::string>> images;
    for (const auto& entry : history) {
        if (entry.resource != "nodeoss" || entry.type == "DELETED") continue;
        boost::system::error_code error;
        const boost::json::value object = boost::json::parse(entry.object_json, error);
        if (error) continue;
        const std::string url = text_at(object, {"spec", "downloadurl"});
        images[{entry.namespace_name, text_at(object, {"spec", "opstype"}), text_at(object, {"spec", "osversion"})}]
            .insert(url.empty() ? std::string{} : plain_checksum(text_at(object, {"spec", "checksum"})));
    }
    return images;
}

std::string list_text(const std::set<std::string>& checksums) {
    std::string text;
    for (const std::string& checksum : checksums)
        text += (text.empty() ? "" : ", ") + (checksum.empty() ? "no image" : checksum);
    return text;
}

}  // namespace

std::optional<InstallRecord> read_install_line(std::string_view line, std::string namespace_name, std::string node) {
    std::istringstream words{std::string(line)};
    InstallRecord record{std::move(namespace_name), std::move(node), {}, {}, {}, {}};
    if (!(words >> record.operation >> record.version >> record.image_sha256)) return std::nullopt;
    words >> record.checksum;
    return record;
}

std::vector<std::string> judge_installs(const std::vector<testcluster::HistoryEntry>& history,
                                        const std::vector<InstallRecord>& installs) {
    const auto images = named_images(history);
    std::vector<std::string> violations;
    for (const InstallRecord& install : installs) {
        const std::string where = fmt::format("installer of {}/{} ({} {})", install.namespace_name, install.node,
                                              install.operation, install.version);
        auto named = images.find({install.namespace_name, install.operation, install.version});
        if (named == images.end()) {
            violations.push_back(where + ": no NodeOS of the namespace named this operation and version");
            continue;
        }
        const bool got_image = install.image_sha256 != "none";
        if (!got_image && !named->second.contains("")) {
            violations.push_back(fmt::format("{}: got no image; the NodeOS named {}", where, list_text(named->second)));
        } else if (got_image && !named->second.contains(install.image_sha256)) {
            violations.push_back(fmt::format("{}: got a file with SHA-256 {}; the NodeOS named {}", where,
                                             install.image_sha256, list_text(named->second)));
        } else if (got_image && plain_checksum(install.checksum) != install.image_sha256) {
            violations.push_back(fmt::format("{}: was told the checksum \"{}\" for a file with SHA-256 {}", where,
                                             install.checksum, install.image_sha256));
        }
    }
    return violations;
}

}  // namespace chaos
