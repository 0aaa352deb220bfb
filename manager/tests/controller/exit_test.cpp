// The one path of reconcile that ends the whole process, in a binary of its own: its child must
// be able to install a logger that writes to a real file descriptor.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "cluster_fixture.hpp"
#include "logging/logger.hpp"

namespace controller_test {
namespace {

// Writes each line straight to standard error, where the death test looks for it.
class StderrSink final : public logging::Sink {
public:
    bool write(std::string_view line) override { return logging::write_all(STDERR_FILENO, line); }
};

class MixedStatesTest : public ClusterTest {
protected:
    // The dying child installs a sink of its own: the line must reach a real file descriptor, so
    // nothing in this binary may install the in-memory sink first.
    void prepare_logger() override {}
};

TEST_F(MixedStatesTest, idle_nodes_with_updating_and_rolling_back_ones_end_the_process_with_status_one) {
    // Forked where it stands: a re-executed child would start a server of its own and leave it
    // behind when it exits.
    GTEST_FLAG_SET(death_test_style, "fast");
    seed({{"i", "idle"}, {"u", "updating"}, {"r", "rollback"}});

    EXPECT_EXIT(
        {
            if (!logging::install(std::make_unique<StderrSink>(), false)) std::abort();
            (void)run(controller::reconcile(nodeos({.concurrent = 2}), data()));
        },
        ::testing::ExitedWithCode(1),
        "ERROR up_manager::controller: Both updating and rollback nodes present\\. Exiting\\.\\.\\.\n$");
}

}  // namespace
}  // namespace controller_test
