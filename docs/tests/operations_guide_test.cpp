// docs/operations.md explains every line the operator logs at WARN or ERROR. These tests read
// the operator's source, take each such line's format string, and fail, naming the line, when
// the guide does not show it; so a new WARN or ERROR line cannot land without its entry.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_call_scan.hpp"

namespace guide_check {
namespace {

namespace fs = std::filesystem;

const fs::path source_root = NODEOS_SOURCE_DIR;
const fs::path guide_path = source_root / "docs" / "operations.md";

// The folders whose code is linked into the operator.
const std::vector<std::string> operator_folders{"logging", "version", "json", "resources", "cluster", "manager"};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<LogCall> operator_log_calls() {
    std::vector<LogCall> calls;
    for (const std::string& folder : operator_folders) {
        for (const auto& entry : fs::recursive_directory_iterator(source_root / folder)) {
            const fs::path& path = entry.path();
            const std::string extension = path.extension().string();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp" && extension != ".h")) continue;
            const fs::path relative = path.lexically_relative(source_root);
            if (std::find(relative.begin(), relative.end(), fs::path("tests")) != relative.end()) continue;
            for (LogCall& call : find_log_calls(read_file(path), relative.generic_string())) {
                calls.push_back(std::move(call));
            }
        }
    }
    return calls;
}

// Calls whose format string has no words of its own: the words come from texts elsewhere. Each
// row gives the lines such a call makes, and for each the literal it takes its words from and
// the file that holds it, so that renaming that text fails here too.
struct ComposedLine {
    std::string form;          // the line as a format string
    std::string literal;       // the text in the code that gives it its words
    std::string literal_file;  // where that text stands as a literal
};
struct ComposedCall {
    std::string file;
    std::string format;
    std::vector<ComposedLine> lines;
};

const std::vector<ComposedCall> composed_calls{
    {"manager/src/controller/count_nodes.cpp",
     "{}{}",
     {
         {"Failed to count idle nodes: {}", "Failed to count idle nodes: ", "manager/src/controller/count_nodes.cpp"},
         {"Failed to count updating nodes: {}", "Failed to count updating nodes: ",
          "manager/src/controller/count_nodes.cpp"},
         {"Failed to count rollback nodes: {}", "Failed to count rollback nodes: ",
          "manager/src/controller/count_nodes.cpp"},
     }},
    {"manager/src/controller/dispatch.cpp",
     "{}{}: {}",
     {
         {"Failed to update NodeInstance {}: {}", "Failed to update NodeInstance ",
          "manager/src/controller/dispatch.cpp"},
         {"Failed to rollback NodeInstance {}: {}", "Failed to rollback NodeInstance ",
          "manager/src/controller/dispatch.cpp"},
     }},
    // The answer body, then the reader's failure in its debug form.
    {"cluster/src/answer.cpp",
     "{}, {}",
     {
         {"{}, Error({}, line: {}, column: {})", "Error({}, line: {}, column: {})", "json/src/decode_error.cpp"},
     }},
};

const ComposedCall* composed_call_for(const LogCall& call) {
    for (const ComposedCall& composed : composed_calls) {
        if (composed.file == call.file && composed.format == call.format) return &composed;
    }
    return nullptr;
}

// What the guide lacks, one message per call, naming the call.
std::vector<std::string> guide_gaps(const std::vector<LogCall>& calls, std::string_view guide) {
    std::vector<std::string> gaps;
    for (const LogCall& call : calls) {
        const std::string where = fmt::format("{}:{}: {}", call.file, call.line, level_name(call.level));
        if (!call.format) {
            gaps.push_back(where + " line whose format is not a string literal: its text cannot be checked");
            continue;
        }
        if (has_words(*call.format)) {
            if (!mentions(guide, *call.format)) {
                gaps.push_back(fmt::format("{} \"{}\" is not in the guide", where, *call.format));
            }
            continue;
        }
        const ComposedCall* composed = composed_call_for(call);
        if (composed == nullptr) {
            gaps.push_back(fmt::format("{} \"{}\" has no words of its own: add the lines it makes to composed_calls",
                                       where, *call.format));
            continue;
        }
        for (const ComposedLine& line : composed->lines) {
            if (!mentions(guide, line.form)) {
                gaps.push_back(fmt::format("{} \"{}\" is not in the guide", where, line.form));
            }
        }
    }
    return gaps;
}

TEST(OperationsGuideTest, every_warn_and_error_line_of_the_operator_is_in_the_guide) {
    const std::string guide = read_file(guide_path);
    ASSERT_FALSE(guide.empty()) << guide_path;
    const std::vector<LogCall> calls = operator_log_calls();
    // The scan reads the real tree: the error policy's line is always among what it finds.
    ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), [](const LogCall& call) {
        return call.file == "manager/src/controller/error_policy.cpp" && call.format == "Reconcile error:{}";
    })) << "the scan of " << source_root << " missed a known call";
    EXPECT_THAT(guide_gaps(calls, guide), testing::IsEmpty());
}

TEST(OperationsGuideTest, composed_lines_name_calls_and_texts_the_code_still_has) {
    const std::vector<LogCall> calls = operator_log_calls();
    for (const ComposedCall& composed : composed_calls) {
        SCOPED_TRACE(composed.file + ": " + composed.format);
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const LogCall& call) {
            return call.file == composed.file && call.format == composed.format;
        })) << "no such call any more: drop or mend the row";
        for (const ComposedLine& line : composed.lines) {
            EXPECT_NE(line.form.find(line.literal), std::string::npos) << line.form;
            const std::vector<std::string> literals = string_literals(read_file(source_root / line.literal_file));
            EXPECT_THAT(literals, testing::Contains(line.literal)) << line.literal_file;
        }
    }
}

TEST(OperationsGuideTest, a_new_line_without_an_entry_is_named) {
    const std::string guide = "`watch list error with 403: …`\n`Failed to count idle nodes: …`\n";
    const std::vector<LogCall> calls{
        {"manager/src/loop/watch_machine.cpp", 27, LogLevel::Warn, "watch list error with 403: {}"},
        {"manager/src/new.cpp", 5, LogLevel::Warn, "Brand new warning about {}"},
        {"manager/src/new.cpp", 9, LogLevel::Error, "{}: {}"},
        {"manager/src/new.cpp", 12, LogLevel::Error, std::nullopt},
        {"manager/src/controller/count_nodes.cpp", 21, LogLevel::Error, "{}{}"},
    };
    EXPECT_THAT(guide_gaps(calls, guide),
                testing::ElementsAre(
                    R"(manager/src/new.cpp:5: WARN "Brand new warning about {}" is not in the guide)",
                    R"(manager/src/new.cpp:9: ERROR "{}: {}" has no words of its own: )"
                    "add the lines it makes to composed_calls",
                    "manager/src/new.cpp:12: ERROR line whose format is not a string literal: "
                    "its text cannot be checked",
                    R"(manager/src/controller/count_nodes.cpp:21: ERROR "Failed to count updating nodes: {}" )"
                    "is not in the guide",
                    R"(manager/src/controller/count_nodes.cpp:21: ERROR "Failed to count rollback nodes: {}" )"
                    "is not in the guide"));
}

}  // namespace
}  // namespace guide_check
