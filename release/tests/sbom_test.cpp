// The operator's SBOM as scripts/sbom.sh writes it, on this build's operator: every system file
// the linker reads maps, through dpkg, to a package of the document at the installed version; the
// document is SPDX 2.3 whose references resolve; merging keeps one of each package; Debian's
// licence names read as SPDX expressions, and as NOASSERTION where they cannot be read.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "child_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ship_test::run_command;

// The path goes unquoted into the shell line of run_script, so it must hold no blanks or shell
// characters.
const std::string script = std::string{NODEOS_SOURCE_DIR} + "/scripts/sbom.sh";
const std::string build_dir = NODEOS_BUILD_DIR;

// A file that cannot be opened reads as "", with no error of its own; the JSON parse that follows
// is what reports it.
std::string read_file(const fs::path& path) {
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Blank lines are dropped, so no empty name is ever handed to dpkg-query as a file.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Runs the script with standard output into `out`; standard error comes back for the message.
ship_test::CommandResult run_script(const std::string& arguments, const fs::path& out) {
    // The redirection needs a shell, which also splits `arguments` into words; a path inside it
    // must therefore contain no spaces. Calls without a redirection pass their words straight to
    // run_command.
    return run_command({"sh", "-c", script + " " + arguments + " >" + out.string()});
}

// The document is written once for all tests; a failure to write it fails each of them.
class OperatorSbom : public testing::Test {
protected:
    // GoogleTest calls this once, before the first test of the suite. A failure is only recorded
    // in setup_error_, and SetUp then reports it for each test. The process id in the folder name
    // keeps test processes running at the same time apart.
    static void SetUpTestSuite() {
        folder_ = new fs::path{fs::temp_directory_path() / ("nodeos-sbom-test-" + std::to_string(getpid()))};
        fs::create_directories(*folder_);
        const auto made = run_script("spdx " + build_dir + " nodeos-operator --contains ca-certificates",
                                     *folder_ / "sbom.spdx.json");
        if (made.exit_status != 0) {
            setup_error_ = new std::string{"sbom.sh spdx failed: " + made.output};
            return;
        }
        json::error_code error;
        // With an error code, parse does not throw: on bad text it returns a null value, which the
        // next line turns into a setup error before a test can use it.
        document_ = new json::value(json::parse(read_file(*folder_ / "sbom.spdx.json"), error));
        if (error || !document_->is_object()) setup_error_ = new std::string{"not a JSON object: " + error.message()};
    }
    // Also right after an early return from SetUpTestSuite: folder_ is set first there, and
    // deleting the pointers still null does nothing.
    static void TearDownTestSuite() {
        fs::remove_all(*folder_);
        delete folder_;
        delete document_;
        delete setup_error_;
    }
    // The message is evaluated only when the assertion fails, so a null setup_error_ is never
    // dereferenced. A fatal failure here skips the test body, which is why document() need not
    // check its pointer.
    void SetUp() override { ASSERT_EQ(setup_error_, nullptr) << *setup_error_; }

    static const json::object& document() { return document_->as_object(); }
    static const fs::path& folder() { return *folder_; }

    // SPDXID -> package.
    static std::map<std::string, json::object> packages() {
        std::map<std::string, json::object> found;
        for (const auto& package : document().at("packages").as_array()) {
            found.emplace(json::value_to<std::string>(package.at("SPDXID")), package.as_object());
        }
        return found;
    }

private:
    static inline fs::path* folder_ = nullptr;
    static inline json::value* document_ = nullptr;
    // Null means that document_ holds a JSON object.
    static inline std::string* setup_error_ = nullptr;
};

TEST_F(OperatorSbom, every_system_file_the_linker_reads_maps_to_a_package_of_the_document) {
    const auto inputs = run_command({script, "inputs", build_dir, "nodeos-operator"});
    ASSERT_EQ(inputs.exit_status, 0) << inputs.output;
    const auto files = lines_of(inputs.output);
    std::set<std::string> names;
    for (const auto& file : files) names.insert(fs::path{file}.filename().string());
    // These names guard the loop over the files below: with an empty or shortened list it would
    // pass without having checked anything.
    for (const char* expected : {"libc.a", "libstdc++.a", "libgcc.a", "libssl.a", "libcrypto.a", "libboost_json.a",
                                 "libyaml-cpp.a", "crt1.o"}) {
        EXPECT_TRUE(names.contains(expected)) << expected << " is not among the linker's inputs";
    }

    // name -> version, as the document lists the Debian packages.
    std::multimap<std::string, std::string> listed;
    // A multimap, since a name may be listed more than once, for instance for two architectures,
    // and each version must stay available for the comparison.
    for (const auto& [id, package] : packages()) {
        if (id.starts_with("SPDXRef-deb-")) {
            listed.emplace(json::value_to<std::string>(package.at("name")),
                           json::value_to<std::string>(package.at("versionInfo")));
        }
    }
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        // dpkg-query fails for a path that no package owns, so a library installed by hand stops
        // the test here.
        const auto owner = run_command({"dpkg-query", "-S", file});
        ASSERT_EQ(owner.exit_status, 0) << owner.output;
        // "name:arch, name:arch: path" -- any of the owners will do, at its installed version.
        const auto owners = owner.output.substr(0, owner.output.find(": /"));
        bool matched = false;
        std::istringstream each{owners};
        // std::ws eats the blank after each comma, so "a:amd64, b:amd64" gives "a:amd64" and
        // "b:amd64".
        for (std::string candidate; std::getline(each >> std::ws, candidate, ',');) {
            // The query keeps the architecture, to get the version of that very package, while the
            // lookup in `listed` needs the bare name. No shell is involved, so ${Version} reaches
            // dpkg-query as written.
            const auto version = run_command({"dpkg-query", "-W", "-f=${Version}", candidate});
            const auto name = candidate.substr(0, candidate.find(':'));
            const auto [first, last] = listed.equal_range(name);
            for (auto it = first; it != last; ++it) matched = matched || it->second == version.output;
        }
        EXPECT_TRUE(matched) << "owned by " << owners << ", which the document does not list at its version";
    }
}

TEST_F(OperatorSbom, names_the_runtimes_and_libraries_linked_or_compiled_in) {
    std::set<std::string> names;
    for (const auto& [id, package] : packages()) {
        auto name = json::value_to<std::string>(package.at("name"));
        // A cross build's runtimes come from the cross packages, e.g. libc6-dev-arm64-cross.
        if (name.ends_with("-cross")) name.erase(name.rfind('-', name.size() - 7));
        names.insert(name);
    }
    // fmt is compiled in from its headers only: no archive of it is on the link line.
    for (const char* expected : {"libc6-dev", "libstdc++-12-dev", "libgcc-12-dev", "libssl-dev",
                                 "libboost-json1.81-dev", "libboost1.81-dev", "libyaml-cpp-dev", "libfmt-dev",
                                 "ca-certificates"}) {
        EXPECT_TRUE(names.contains(expected)) << expected;
    }
}

TEST_F(OperatorSbom, is_spdx_2_3_with_unique_ids_and_relationships_that_resolve) {
    const auto& doc = document();
    EXPECT_EQ(doc.at("spdxVersion"), "SPDX-2.3");
    EXPECT_EQ(doc.at("dataLicense"), "CC0-1.0");
    EXPECT_EQ(doc.at("SPDXID"), "SPDXRef-DOCUMENT");
    EXPECT_TRUE(doc.at("documentNamespace").as_string().starts_with("https://"));
    EXPECT_FALSE(doc.at("creationInfo").at("creators").as_array().empty());
    // Only the length is compared: 20 characters, a time in whole seconds ending in Z.
    EXPECT_EQ(doc.at("creationInfo").at("created").as_string().size(), std::string_view{"2026-01-01T00:00:00Z"}.size());

    // The document's own id is there from the start, because relationships may name it and no
    // package may reuse it.
    std::set<std::string> ids{"SPDXRef-DOCUMENT"};
    for (const auto& package : doc.at("packages").as_array()) {
        const auto id = json::value_to<std::string>(package.at("SPDXID"));
        SCOPED_TRACE(id);
        EXPECT_TRUE(ids.insert(id).second) << "duplicate SPDXID";
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-", 8),
                  std::string::npos);
        for (const char* field : {"name", "versionInfo", "downloadLocation", "licenseConcluded", "licenseDeclared",
                                  "copyrightText"}) {
            EXPECT_TRUE(package.as_object().contains(field)) << field;
        }
    }
    std::map<std::string, int> types;
    for (const auto& relationship : doc.at("relationships").as_array()) {
        EXPECT_TRUE(ids.contains(json::value_to<std::string>(relationship.at("spdxElementId"))));
        EXPECT_TRUE(ids.contains(json::value_to<std::string>(relationship.at("relatedSpdxElement"))));
        ++types[json::value_to<std::string>(relationship.at("relationshipType"))];
    }
    // operator[] gives 0 for a type that never occurred, so a missing relationship fails the check
    // instead of throwing.
    EXPECT_EQ(types["DESCRIBES"], 1);
    EXPECT_GT(types["STATIC_LINK"], 5);
}

TEST_F(OperatorSbom, merge_keeps_one_of_each_package_and_describes_every_image) {
    // A second platform's document, made from this one by renaming its architecture (the
    // architecture ends every SPDXID but those of packages for all architectures).
    const auto other = folder() / "other.spdx.json";
    // The closing quote in each pattern ties the match to the end of a JSON string, leaving an
    // architecture in the middle of a text alone. Both names are replaced because the build may be
    // for either.
    ASSERT_EQ(run_command({"sh", "-c", "sed 's/-amd64\"/-other\"/g; s/-arm64\"/-other\"/g' " +
                                           (folder() / "sbom.spdx.json").string() + " >" + other.string()})
                  .exit_status,
              0);
    const auto merged_path = folder() / "merged.spdx.json";
    const auto sbom = (folder() / "sbom.spdx.json").string();
    // This build's document goes in twice and the renamed one once: three inputs, but only two
    // different images.
    const auto merged = run_script("merge release-name https://example.invalid/ns " + sbom + " " + sbom + " " +
                                       other.string(),
                                   merged_path);
    ASSERT_EQ(merged.exit_status, 0) << merged.output;
    const auto doc = json::parse(read_file(merged_path)).as_object();
    EXPECT_EQ(doc.at("name"), "release-name");
    EXPECT_EQ(doc.at("documentNamespace"), "https://example.invalid/ns");
    std::set<std::string> ids;
    for (const auto& package : doc.at("packages").as_array()) {
        EXPECT_TRUE(ids.insert(json::value_to<std::string>(package.at("SPDXID"))).second);
    }
    // Packages of architecture "all" are the same in both documents and kept once.
    std::size_t expected = 0;
    // With 3 packages ending in "-all" and 10 others, the merged document must hold 3 + 20 = 23.
    for (const auto& [id, package] : packages()) expected += id.ends_with("-all") ? 1 : 2;
    EXPECT_EQ(ids.size(), expected);
    int described = 0;
    for (const auto& relationship : doc.at("relationships").as_array()) {
        described += relationship.at("relationshipType") == "DESCRIBES";
    }
    // The document given twice must count once here; keeping its DESCRIBES both times would give
    // 3.
    EXPECT_EQ(described, 2);
}

TEST(DebianLicence, reads_the_main_paragraph_of_a_machine_readable_copyright_file) {
    struct Case {
        const char* name;
        std::string copyright;  // empty: no file at all
        const char* expected;
    };
    // The Format line marks the file as machine-readable and the blank line ends the header
    // paragraph. The "free text" row lacks both, so its "License: MIT" line must not be believed.
    const std::string dep5 = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n";
    const std::vector<Case> cases = {
        {"Debian name", dep5 + "Files: *\nCopyright: x\nLicense: Expat\n", "MIT"},
        {"main paragraph, not the first", dep5 + "Files: debian/*\nLicense: GPL-2+\n\nFiles: src/* *\nLicense: BSL-1.0\n",
         "BSL-1.0"},
        {"version only", dep5 + "Files: *\nLicense: GPL-2\n", "GPL-2.0-only"},
        {"or later", dep5 + "Files: *\nLicense: LGPL-2.1+\n", "LGPL-2.1-or-later"},
        {"choice", dep5 + "Files: *\nLicense: Expat or CC0-1.0\n", "MIT OR CC0-1.0"},
        {"both", dep5 + "Files: *\nLicense: BSL-1.0 and Zlib\n", "BSL-1.0 AND Zlib"},
        {"known exception", dep5 + "Files: *\nLicense: GPL-3+ with GCC-Runtime-Library-exception-3.1 exception\n",
         "GPL-3.0-or-later WITH GCC-exception-3.1"},
        {"unknown exception", dep5 + "Files: *\nLicense: Expat with embedded exception\n", "NOASSERTION"},
        {"unknown name", dep5 + "Files: *\nLicense: OldBoost2\n", "NOASSERTION"},
        {"and with or", dep5 + "Files: *\nLicense: GPL-2 and MIT or Zlib\n", "NOASSERTION"},
        {"free text", "This is the Debian prepackaged version of a library.\nLicense: MIT\n", "NOASSERTION"},
        {"no file", "", "NOASSERTION"},
    };
    const auto folder = fs::temp_directory_path() / ("nodeos-licence-test-" + std::to_string(getpid()));
    fs::create_directories(folder);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto file = folder / "copyright";
        // Every row uses the same path, so the previous row's file has to go, or the "no file" row
        // would read it. Removing a file that is not there is no error.
        fs::remove(file);
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the script reads it.
        if (!row.copyright.empty()) std::ofstream{file} << row.copyright;
        const auto result = run_command({script, "licence", file.string()});
        // An unreadable or missing licence is still an answer, so the script must exit with 0 for
        // NOASSERTION too.
        EXPECT_EQ(result.exit_status, 0) << result.output;
        EXPECT_EQ(result.output, std::string{row.expected} + "\n");
    }
    fs::remove_all(folder);
}

}  // namespace
