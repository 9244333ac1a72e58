// The answer head of a device page, parsed apart from any socket: the status
// line check, where the header block ends, and the parameters it carries.
#include "AnswerHead.h"
#include "access_test_support.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Keystrand;

namespace {

struct Case {
  const char* name;
  std::string answer;
  // The parameters, or the failure's message.
  std::map<std::string, std::string> parameters;
  std::string failure;
  // Length of the header block behind the status line.
  std::optional<std::size_t> block;
};

// Status line, header block, parameters: what a page read does with the
// bytes it has received.
std::map<std::string, std::string> readAnswer(const std::string& answer, std::size_t& block) {
  const std::string_view data(answer);
  const std::size_t status = checkStatusLine(data);
  block = headerBlockLength(data.substr(status));
  std::map<std::string, std::string> parameters;
  parseHeaderLines(data.substr(status, block), parameters);
  return parameters;
}

}  // namespace

TEST(AnswerHead, Table) {
  access_test::LogFile log;  // decoding may log; keep it out of the user's folder
  const Case cases[] = {
      {"parameters decoded, colons in values, transport headers and body skipped",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCONFIG_PARAM_DEVICE_DEVICE_NAME: "
       "My%20Device\r\nX:1:2\r\nContent-Length: 5\r\nConnection: close\r\n\r\nBODY: no\r\n",
       {{"CONFIG_PARAM_DEVICE_DEVICE_NAME", "My Device"}, {"X", "1:2"}},
       "",
       118},
      {"first of two lines with the same name wins",
       "HTTP/1.1 200 OK\r\nA: first\r\nA: second\r\n\r\n",
       {{"A", "first"}},
       "",
       23},
      {"name and colon only; blank line and line without colon skipped",
       "HTTP/1.0 200 OK\r\nEMPTY:\r\n   \r\nNO COLON\r\n  B  :  spaced value \t\r\n\r\n",
       {{"EMPTY", ""}, {"B", "spaced value"}},
       "",
       49},
      {"no header lines", "HTTP/1.1 200 OK\r\n\r\n", {}, "", 2},
      {"block without its end: every line up to the end",
       "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2",
       {{"A", "1"}, {"B", "2"}},
       "",
       10},
      {"bare line feeds end lines too", "HTTP/1.1 200 OK\nA: 1\n\r\nB: 2\r\n", {{"A", "1"}}, "", 7},
      {"status line with more words",
       "HTTP/1.1 200 Fine Thanks\r\nK: v\r\n\r\n",
       {{"K", "v"}},
       "",
       8},
      {"other status",
       "HTTP/1.0 404 Not Found\r\n\r\n",
       {},
       "Response returned with status code: 404",
       std::nullopt},
      {"status number with a plus sign", "HTTP/1.1 +200 OK\r\n\r\n", {}, "", 2},
      {"not HTTP",
       "ICY 200 OK\r\nA: 1\r\n\r\n",
       {},
       "Invalid/unexpected http response type:ICY",
       std::nullopt},
      {"no status number",
       "HTTP/1.1 OK\r\n\r\n",
       {},
       "Invalid/unexpected http response type:HTTP/1.1",
       std::nullopt},
      {"status number too large",
       "HTTP/1.1 4294967296 OK\r\n\r\n",
       {},
       "Invalid/unexpected http response type:HTTP/1.1",
       std::nullopt},
      {"status number on the next line only",
       "HTTP/1.1\r\n200 OK\r\n\r\n",
       {},
       "Invalid/unexpected http response type:HTTP/1.1",
       std::nullopt},
      {"lower-case protocol",
       "http/1.1 200 OK\r\n\r\n",
       {},
       "Invalid/unexpected http response type:http/1.1",
       std::nullopt},
      {"empty answer", "", {}, "Invalid/unexpected http response type:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t block = 0;
    try {
      EXPECT_EQ(readAnswer(c.answer, block), c.parameters);
      EXPECT_EQ(c.failure, "");
      if (c.block) EXPECT_EQ(block, *c.block);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.failure);
    }
  }
}
