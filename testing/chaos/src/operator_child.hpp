// The operator binary run as a child of the chaos harness: exactly the given environment, its
// output in files of the work folder, and what the harness needs to judge the process itself:
// whether it still runs, how it ended, and its resident memory.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace chaos {

class OperatorChild {
public:
    // Throws std::runtime_error when the binary cannot be started.
    OperatorChild(const std::string& binary, const std::map<std::string, std::string>& environment,
                  const std::string& work_dir);
    ~OperatorChild();  // SIGKILL when still running
    OperatorChild(const OperatorChild&) = delete;
    OperatorChild& operator=(const OperatorChild&) = delete;

    // None while it runs; else how it ended ("exited with 1", "killed by signal 6").
    std::optional<std::string> ended();
    std::optional<std::size_t> resident_kib() const;  // VmRSS; none once it has ended
    std::string stderr_text() const;
    std::string stdout_tail(std::size_t lines) const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::string stdout_path_;
    std::string stderr_path_;
};

// The sanitizer settings of the harness's own environment (ASAN_OPTIONS and its kin), so that a
// sanitizer build of the operator reports where the test run looks.
std::map<std::string, std::string> sanitizer_environment();

}  // namespace chaos
