#include "CommandLine.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QStringList>

namespace {

struct CommandLineCase {
  const char* name;
  QStringList arguments;
  bool server;
  bool serverd;
  bool master;
  qint64 apid;
};

class ParseCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(ParseCommandLine, ChoosesModeFlagsAndParent) {
  const auto& c = GetParam();
  bool server = true, serverd = true, master = true;
  qint64 apid = -7;
  orv::parseCommandLine(QStringList{"ORVANE_Agent"} + c.arguments, &server, &serverd, &master,
                        &apid);
  EXPECT_EQ(server, c.server);
  EXPECT_EQ(serverd, c.serverd);
  EXPECT_EQ(master, c.master);
  EXPECT_EQ(apid, c.apid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLine,
    ::testing::Values(
        CommandLineCase{"none", {}, false, false, false, 0},
        CommandLineCase{
            "serverZeroHidesServerd", {"--server", "0", "--serverd", "1"}, false, false, false, 0},
        CommandLineCase{
            "serverWinsOverServerd", {"--server", "1", "--serverd", "1"}, true, false, false, 0},
        CommandLineCase{"serverdMaster", {"--serverd", "1", "--master", "1"}, false, true, true, 0},
        CommandLineCase{"serverWithoutApid", {"--server", "1"}, true, false, false, 0},
        CommandLineCase{"anyNonZeroValue", {"--server", "2"}, true, false, false, 0},
        CommandLineCase{"textIsZero", {"--server", "abc"}, false, false, false, 0},
        CommandLineCase{"equalsForm", {"--server=1", "--apid=4242"}, true, false, false, 4242},
        CommandLineCase{"negativeApid", {"--apid", "-5"}, false, false, false, -5},
        CommandLineCase{"apidBeyond32Bits", {"--apid", "4294967296"}, false, false, false, 0},
        CommandLineCase{"positionalIgnored", {"extra", "--master", "0"}, false, false, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The parser's own failure exit, seen from a real process.
struct FailureCase {
  const char* name;
  QStringList arguments;
  const char* message;
};

class CommandLineFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CommandLineFailure, ExitsWithStatusOne) {
  const auto& c = GetParam();
  QProcess agent;
  agent.start(qEnvironmentVariable("ORV_AGENT_EXE"), c.arguments);
  ASSERT_TRUE(agent.waitForFinished(30000));
  EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(agent.exitCode(), 1);
  EXPECT_TRUE(agent.readAllStandardError().contains(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineFailure,
    ::testing::Values(FailureCase{"unknownOption", {"--bogus", "1"}, "Unknown option"},
                      FailureCase{"missingValue", {"--server"}, "Missing value"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
