// The agent's tests share one QApplication, as the agent itself has one. Each
// case runs with an agent of its own, so the cases pass in one process as
// they do one by one.
#include "agent_test_env.h"

#include <gtest/gtest.h>
#include <QApplication>

#include <cstdlib>
#include <memory>
#include <optional>

namespace {

class OneAgentPerCase : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    case_ = std::make_unique<orv::testing::AgentTestCase>();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { case_.reset(); }

  std::unique_ptr<orv::testing::AgentTestCase> case_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Without a runtime folder (where Qt and the single-instance socket put
  // their files) the process gets one of its own, which the processes it
  // starts share and which goes with it.
  std::optional<orv::testing::TempDir> runtime;
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    runtime.emplace("orv_agent_run_");
    ::setenv("XDG_RUNTIME_DIR", runtime->str().c_str(), 1);
  }
  QApplication app(argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new OneAgentPerCase);
  return RUN_ALL_TESTS();
}
