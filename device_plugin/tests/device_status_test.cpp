// The "Status" member: which device reports become which error entries.
#include "device_fixture.h"

#include <gtest/gtest.h>

using Keystrand::ParameterMap;
using nlohmann::json;

namespace {

// One row of the table: the configuration and statistics maps handed to createStatusDeviceDataNode
// and the "Errors" object it must produce. An empty object means the node must report Code 1 and
// "OK"; any entry means Code 3 and "ERROR".
struct StatusCase {
  const char* name;
  ParameterMap config;
  ParameterMap statistics;
  json errors;  // the expected "Errors" object
};

// A healthy clock unless a case says otherwise.
ParameterMap withClock(ParameterMap statistics) {
  // emplace leaves an existing key alone, so a case that sets its own
  // STATISTIC_PARAM_PTP_CLOCK_STATUS keeps it. The "healthy" case shows that clock state "6"
  // produces no entry.
  statistics.emplace("STATISTIC_PARAM_PTP_CLOCK_STATUS", "6");
  return statistics;
}

// Switches on client stream 1 with the given port selector. The cases below show how the selector
// filters timestamp errors: "2" lets both ports through, "1" only port 2, "3" neither, and "0"
// port 1.
ParameterMap receiver1(const char* selector) {
  return {{"CONFIG_PARAM_AUDIO_CLIENT_STREAM_1_ENABLE", "1"},
          {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_1_PHY_SELECTOR", selector}};
}

// The clock and status-word cases read as follows. An absent clock state counts as 0
// ("Initializing"); 1 and 2 have their own texts; 4 and -1 give no entry. Delay flag 1 reports and
// 2 does not. Status word 4 alone gives the PHY1 speed entry, but 12 (0x8|0x4) and 8 give nothing.
// 19 (0x10|0x2|0x1) gives three entries at once.
TEST(keystrandDeviceStatus, ChecksTurnIntoErrorEntries) {
  // Stream state and error words hold '#'-separated items, and item k describes input stream k, so
  // "0#6" with "0#1048576" reports stream 2 only. 1056768 is 2^20 + 2^13 and yields a single
  // entry, not bit 20's "Wrong channel Number". 4294971393 is 2^32 + 2^12 + 1 and yields "[Unknown
  // Error]". "6## 6x" splits into "6", "" and " 6x": the empty item is skipped, and " 6x" still
  // reads as state 6. Having no matching error item, it gets "[Unknown Error]". State 5 reports
  // nothing even with an error bit set.
  const std::vector<StatusCase> cases = {
      {"healthy", {}, withClock({}), json::object()},
      {"clock state missing reads 0", {}, {}, {{"PTP_CLOCK_STATUS", "PTP Clock is Initializing"}}},
      {"clock state 2",
       {},
       {{"STATISTIC_PARAM_PTP_CLOCK_STATUS", "2"}},
       {{"PTP_CLOCK_STATUS", "PTP Clock is Disabled"}}},
      {"clock state 1",
       {},
       {{"STATISTIC_PARAM_PTP_CLOCK_STATUS", "1"}},
       {{"PTP_CLOCK_STATUS", "PTP Clock is Faulty"}}},
      {"clock state 4", {}, {{"STATISTIC_PARAM_PTP_CLOCK_STATUS", "4"}}, json::object()},
      {"clock state negative", {}, {{"STATISTIC_PARAM_PTP_CLOCK_STATUS", "-1"}}, json::object()},
      {"delay flag 1",
       {},
       withClock({{"STATISTIC_PARAM_PTP_NO_PTP_DELAY_RESP_RECV", "1"}}),
       {{"PTP_DELAY_STATUS", "No PTP Delay or PDelay response received"}}},
      {"delay flag 2",
       {},
       withClock({{"STATISTIC_PARAM_PTP_NO_PTP_DELAY_RESP_RECV", "2"}}),
       json::object()},
      {"status word 0x4",
       {},
       withClock({{"STATISTIC_PARAM_STATUS", "4"}}),
       {{"STATISTIC_PARAM_STATUS_PHY1", "PHY1 link speed is 100 MBit/s (should be 1 GBit/s) "}}},
      {"status word 0xC", {}, withClock({{"STATISTIC_PARAM_STATUS", "12"}}), json::object()},
      {"status word 0x8", {}, withClock({{"STATISTIC_PARAM_STATUS", "8"}}), json::object()},
      {"status word 0x13",
       {},
       withClock({{"STATISTIC_PARAM_STATUS", "19"}}),
       {{"STATISTIC_PARAM_STATUS_AUDIO-TX", "Audio-TX Error"},
        {"STATISTIC_PARAM_STATUS_AUDIO-RX", "Audio-RX Error"},
        {"STATISTIC_PARAM_STATUS_PHY2", "PHY2 link speed is 100 MBit/s (should be 1 GBit/s) "}}},
      {"input stream 2 failed on port 2",
       {},
       withClock({{"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY2", "0#6"},
                  {"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY2", "0#1048576"}}),
       {{"AUDIO_CLIENT_STREAM_2_STATUS_PHY2",
         "Input Stream 2 Error: SDP: Wrong channel Number (Port 2)"}}},
      {"lowest error bit wins",
       {},
       withClock({{"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY1", "6"},
                  {"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY1", "1056768"}}),
       {{"AUDIO_CLIENT_STREAM_1_STATUS_PHY1",
         "Input Stream 1 Error: SAP: SDP - Entry not found (Port 1)"}}},
      {"bit 62 alone",
       {},
       withClock(
           {{"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY1", "0#0#6"},
            {"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY1", "0#0#4611686018427387904"}}),
       {{"AUDIO_CLIENT_STREAM_3_STATUS_PHY1",
         "Input Stream 3 Error: SDP: Wrong PTP-Master-Clock (Port 1)"}}},
      {"bits without a text",
       {},
       withClock({{"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY1", "6"},
                  {"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY1", "4294971393"}}),
       {{"AUDIO_CLIENT_STREAM_1_STATUS_PHY1", "Input Stream 1 Error: [Unknown Error] (Port 1)"}}},
      {"state 5 reports nothing",
       {},
       withClock({{"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY1", "5"},
                  {"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY1", "2097152"}}),
       json::object()},
      {"empty items and lenient numbers",
       {},
       withClock({{"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY1", "6## 6x"},
                  {"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY1", "2097152"}}),
       {{"AUDIO_CLIENT_STREAM_1_STATUS_PHY1", "Input Stream 1 Error: Connection timeout (Port 1)"},
        {"AUDIO_CLIENT_STREAM_3_STATUS_PHY1", "Input Stream 3 Error: [Unknown Error] (Port 1)"}}},
      {"timestamp error on both ports with selector 2",
       receiver1("2"),
       withClock({{"STATISTIC_PARAM_STATUS5_PHY1", "2147483648"},
                  {"STATISTIC_PARAM_STATUS5_PHY2", "2147483648"}}),
       {{"STATISTIC_PARAM_STATUS5_PHY1STREAM01", "Input Stream 01: Timestamp-Error (Port 1)"},
        {"STATISTIC_PARAM_STATUS5_PHY2STREAM01", "Input Stream 01: Timestamp-Error (Port 2)"}}},
      {"selector 1 only port 2",
       receiver1("1"),
       withClock({{"STATISTIC_PARAM_STATUS5_PHY1", "2147483648"},
                  {"STATISTIC_PARAM_STATUS5_PHY2", "2147483648"}}),
       {{"STATISTIC_PARAM_STATUS5_PHY2STREAM01", "Input Stream 01: Timestamp-Error (Port 2)"}}},
      {"selector 3 neither port, playout still",
       receiver1("3"),
       withClock({{"STATISTIC_PARAM_STATUS5_PHY1", "2147483648"},
                  {"STATISTIC_PARAM_STATUS5_PHY2", "2147483648"},
                  {"STATISTIC_PARAM_STATUS7", "2147483648"}}),
       {{"STATISTIC_PARAM_STATUS7_STREAM01",
         "Input Stream 01: RTP timestamp out of bounds (can not be played on time)"}}},
      {"timestamp error hides not connected",
       receiver1("0"),
       withClock({{"STATISTIC_PARAM_STATUS5_PHY1", "2147483648"},
                  {"STATISTIC_PARAM_STATUS6_PHY1", "2147483648"}}),
       {{"STATISTIC_PARAM_STATUS5_PHY1STREAM01", "Input Stream 01: Timestamp-Error (Port 1)"}}},
      {"not connected",
       receiver1("0"),
       withClock({{"STATISTIC_PARAM_STATUS6_PHY1", "2147483648"}}),
       {{"STATISTIC_PARAM_STATUS6_PHY1STREAM01", "Input Stream 01: Not connected (Port 1)"}}},
      {"slot 31 is bit 0",
       {{"CONFIG_PARAM_AUDIO_CLIENT_STREAM_32_ENABLE", "1"},
        {"CONFIG_PARAM_AUDIO_CLIENT_STREAM_32_PHY_SELECTOR", "0"}},
       withClock({{"STATISTIC_PARAM_STATUS6_PHY1", "1"}}),
       {{"STATISTIC_PARAM_STATUS6_PHY1STREAM32", "Input Stream 32: Not connected (Port 1)"}}},
      {"disabled receiver: only the stream state",
       {{"CONFIG_PARAM_AUDIO_CLIENT_STREAM_1_ENABLE", "0"}},
       withClock({{"STATISTIC_PARAM_STATUS5_PHY1", "2147483648"},
                  {"STATISTIC_PARAM_STATUS7", "2147483648"},
                  {"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_STATUS_PHY1", "6"},
                  {"STATISTIC_PARAM_AUDIO_CLIENT_STREAM_ERROR_STATUS_PHY1", "268435456"}}),
       {{"AUDIO_CLIENT_STREAM_1_STATUS_PHY1",
         "Input Stream 1 Error: Service unavailable (Port 1)"}}},
      {"output warning hides error",
       {{"CONFIG_PARAM_AUDIO_SERVER_STREAM_2_ENABLE", "1"},
        {"CONFIG_PARAM_AUDIO_SERVER_STREAM_2_PHY_SELECTOR", "2"}},
       withClock({{"STATISTIC_PARAM_STREAM_OUTPUT_WARNING_PHY1", "1073741824"},
                  {"STATISTIC_PARAM_STREAM_OUTPUT_ERROR_PHY1", "1073741824"},
                  {"STATISTIC_PARAM_STREAM_OUTPUT_ERROR_PHY2", "1073741824"}}),
       {{"STATISTIC_PARAM_STREAM_OUTPUT_WARNING_PHY1_STREAM02",
         "Output Stream 02: Stream is redundant, but sends only on one port"},
        {"STATISTIC_PARAM_STREAM_OUTPUT_ERROR_PHY2_STREAM02",
         "Output Stream 02: Can't send stream. Port is not connected."}}},
      {"disabled streamer",
       {{"CONFIG_PARAM_AUDIO_SERVER_STREAM_2_PHY_SELECTOR", "2"}},
       withClock({{"STATISTIC_PARAM_STREAM_OUTPUT_ERROR_PHY1", "1073741824"}}),
       json::object()},
  };

  // In the per-stream bit words (STATUS5/6/7), 2147483648 = 2^31 is stream 01 and bit 0 is stream
  // 32. With the receiver switched off, only the AUDIO_CLIENT_STREAM_STATUS entry remains
  // (268435456 = 2^28). In the output words, 1073741824 = 2^30 is stream 02. A PHY1 warning hides
  // the PHY1 error but not the PHY2 one, and a streamer without an _ENABLE key reports nothing.
  const auto proxy = orv::testing::unreachableProxy();
  for (const auto& c : cases) {
    const json node = proxy->createStatusDeviceDataNode(c.config, c.statistics);
    const bool healthy = c.errors.empty();
    // Code and Message follow only from whether the case expects any error entry.
    const json expected = {
        {"Code", healthy ? 1 : 3}, {"Errors", c.errors}, {"Message", healthy ? "OK" : "ERROR"}};
    // The case name and the node's dump identify which row failed.
    EXPECT_EQ(expected, node) << c.name << "\n" << node.dump();
  }
  // nlohmann's default object keeps keys sorted, so the dump reads Code, Errors, Message in that
  // order, and an empty Errors object prints as {}.
  EXPECT_EQ(R"({"Code":1,"Errors":{},"Message":"OK"})",
            proxy->createStatusDeviceDataNode({}, withClock({})).dump());
}

}  // namespace
