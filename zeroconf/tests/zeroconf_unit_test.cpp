// Tables for the pure helpers, and the client's life without a daemon.
#include "bonjour_client.h"
#include "zeroconf/client.h"
#include "zeroconf/dns_txt_record.h"

#include "orv/testing/eventually.h"
#include "rvlog/captured_system_log.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct UnescapeCase {
  const char* label;
  std::string escaped;
  std::string expected;
};

class UnescapeServiceName : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(UnescapeServiceName, MatchesTable) {
  EXPECT_EQ(zeroconf::unescape_service_name(GetParam().escaped), GetParam().expected);
}

// Escapes: "\\." becomes ".", "\\\\" becomes "\\", and a backslash followed by three decimal
// digits becomes the character with that code; for example "My\\032Service" becomes "My Service".
// A malformed escape, such as only two digits or a non-digit, empties the whole result.
INSTANTIATE_TEST_SUITE_P(
    Table, UnescapeServiceName,
    ::testing::Values(UnescapeCase{"plain", "_orvane_server", "_orvane_server"},
                      UnescapeCase{"escaped_dot", "a\\.b", "a.b"},
                      UnescapeCase{"decimal_blank", "My\\032Service", "My Service"},
                      UnescapeCase{"decimal_letter", "\\065BC", "ABC"},
                      UnescapeCase{"backslash_pair", "back\\\\slash", "back\\slash"},
                      UnescapeCase{"trailing_backslash", "end\\\\", "end\\"},
                      UnescapeCase{"all_kinds", "a\\.b\\032c\\\\d", "a.b c\\d"},
                      UnescapeCase{"escaped_backslash_then_dot", "x\\\\\\.y", "x\\.y"},
                      UnescapeCase{"short_escape", "bad\\03", ""},
                      UnescapeCase{"not_a_number", "bad\\x12z", ""}, UnescapeCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

struct TxtCase {
  const char* label;
  std::vector<unsigned char> data;
  bool ok;
  std::vector<std::string> expected;
};

class ParseTxtRecord : public ::testing::TestWithParam<TxtCase> {};

TEST_P(ParseTxtRecord, MatchesTable) {
  rvlog_testing::CapturedSystemLog log;
  const auto& c = GetParam();
  // Seeded with "stale" to show that parsing replaces earlier contents, and on failure leaves the
  // vector empty.
  std::vector<std::string> txt{"stale"};
  const bool ok = zeroconf::parse_txt_record(txt, static_cast<uint16_t>(c.data.size()),
                                             c.data.empty() ? nullptr : c.data.data());
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(txt, c.expected);
  // The log line appears exactly when parsing fails.
  EXPECT_EQ(log.contains("Invalid TXT Record\n"), !c.ok);
}

// Each string is a length byte followed by that many bytes, and bytes are kept raw, including 0xff
// and NUL. A single zero byte is no strings, yet a zero length after other data gives "". For
// {5,'a','b'} the length 5 overruns the two remaining bytes, so the call returns false and the
// vector is cleared.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTxtRecord,
    ::testing::Values(TxtCase{"no_data", {}, true, {}}, TxtCase{"single_zero_byte", {0}, true, {}},
                      TxtCase{"string_and_empty_string", {3, 'a', 'b', 'c', 0}, true, {"abc", ""}},
                      TxtCase{"empty_string_first", {0, 1, 'a'}, true, {"", "a"}},
                      TxtCase{"two_strings", {1, 'x', 2, 'y', 'z'}, true, {"x", "yz"}},
                      TxtCase{
                          "raw_bytes_kept", {3, 0xff, 0, 'k'}, true, {std::string("\xff\0k", 3)}},
                      TxtCase{"length_overruns", {5, 'a', 'b'}, false, {}},
                      TxtCase{"second_length_overruns", {1, 'a', 4, 'b'}, false, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ParseTxtRecordNull, MissingDataIsAnEmptyRecord) {
  std::vector<std::string> txt{"stale"};
  // A null pointer with a nonzero length counts as an empty record, not as an error.
  EXPECT_TRUE(zeroconf::parse_txt_record(txt, 3, nullptr));
  EXPECT_TRUE(txt.empty());
}

struct TxtBuildCase {
  const char* label;
  std::vector<std::string> strings;
  std::vector<unsigned char> expected;  // empty: no record
};

std::vector<std::string> repeat(size_t count, size_t length) {
  return std::vector<std::string>(count, std::string(length, 'x'));
}

// Builds the expected wire form: for each string, a length byte followed by that many 'x' bytes.
std::vector<unsigned char> record_of(size_t count, size_t length) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(static_cast<unsigned char>(length));
    out.insert(out.end(), length, 'x');
  }
  return out;
}

class DnsTxtRecords : public ::testing::TestWithParam<TxtBuildCase> {};

TEST_P(DnsTxtRecords, MatchesTable) {
  const auto& c = GetParam();
  zeroconf::dns_txt_records record(c.strings);
  ASSERT_EQ(record.length(), c.expected.size());
  // An empty record has both length 0 and null data.
  if (c.expected.empty()) {
    EXPECT_EQ(record.data(), nullptr);
    return;
  }
  ASSERT_NE(record.data(), nullptr);
  EXPECT_EQ(std::vector<unsigned char>(record.data(), record.data() + record.length()), c.expected);
}

// Empty strings are left out. A string of 128 or more bytes, or a total that reaches 32768,
// refuses the whole record. With length bytes, 255 strings of 127 take 255 × 128 = 32640 bytes,
// which is accepted, while 256 strings take exactly 32768, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, DnsTxtRecords,
    ::testing::Values(
        TxtBuildCase{"empty_string_left_out", {"a=1", "", "b"}, {3, 'a', '=', '1', 1, 'b'}},
        TxtBuildCase{"no_strings", {}, {}}, TxtBuildCase{"only_empty", {""}, {}},
        TxtBuildCase{"string_of_127_accepted", repeat(1, 127), record_of(1, 127)},
        TxtBuildCase{"string_of_128_refused", repeat(1, 128), {}},
        TxtBuildCase{"one_long_string_empties_all", {"a", std::string(200, 'y')}, {}},
        TxtBuildCase{"total_below_32768", repeat(255, 127), record_of(255, 127)},
        TxtBuildCase{"total_of_32768_refused", repeat(256, 127), {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MakeBonjourClient, NegativeIndexMeansAllInterfaces) {
  boost::shared_ptr<zeroconf::client> all(zeroconf::make_bonjour_client(-1));
  EXPECT_EQ(all->interface_index(), 0);
  boost::shared_ptr<zeroconf::client> one(zeroconf::make_bonjour_client(3));
  EXPECT_EQ(one->interface_index(), 3);
}

// ---- the poll list ---------------------------------------------------------------

using orv::testing::eventually;

// Counts matching lines, where contains only tells whether any line matches; the test below needs
// an exact count of one.
size_t count_lines(const rvlog_testing::CapturedSystemLog& log, const std::string& fragment) {
  const auto texts = log.texts();
  return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.find(fragment) != std::string::npos;
  }));
}

// An operation without a DNS-SD reference: a broken entry while it lives.
class bare_operation final : public zeroconf::dns_service {
 public:
  using dns_service::dns_service;
};

const char* const kMustHaveBeenCalled =
    "dns_service::remove_dns_service: must have been called before shared_ptr's counter "
    "reaches 0\n";

TEST(PollList, OperationReleasedWithoutRemovalIsSkippedSilently) {
  rvlog_testing::CapturedSystemLog log;
  boost::shared_ptr<zeroconf::client> c(zeroconf::make_bonjour_client(0));
  const auto bc = boost::static_pointer_cast<zeroconf::bonjour_client>(c);
  auto op = boost::make_shared<bare_operation>(bc);
  // Enters the operation into the poll list with no DNS-SD reference, so its descriptor is -1.
  op->add_dns_service();
  // While it lives the poll thread logs it as broken in every cycle.
  ASSERT_TRUE(eventually(
      [&] { return log.contains("Invalid file descriptor or sd_ref_; fd = -1; sd_ref_ = "); }));

  // Released without removal: its entry stays in the list, dead. Its own
  // destructor's walk passes that entry and says so.
  op.reset();
  // Exactly one line: the destructor's own walk, and no line from the poll thread.
  ASSERT_TRUE(eventually([&] { return count_lines(log, kMustHaveBeenCalled) == 1; }));
  log.clear();

  // The poll thread skips the dead entry without a word, cycle after cycle.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // front() is evaluated only when the expectation fails, and then the list is not empty.
  EXPECT_TRUE(log.texts().empty()) << log.texts().front();

  // A later removal walks past it and logs the line again.
  auto other = boost::make_shared<bare_operation>(bc);
  other->add_dns_service();
  other->remove_dns_service();
  // The count is 1 because the log was cleared after the destructor's line; this line comes from
  // the removal's walk past the dead entry.
  EXPECT_EQ(count_lines(log, kMustHaveBeenCalled), 1u);
}

// ---- the idle poll thread ----------------------------------------------------------

std::set<std::string> own_threads() {
  std::set<std::string> ids;
  // Each thread of the process has a directory named by its id; "." and ".." are skipped.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    ::closedir(d);
  }
  return ids;
}

// The system call a thread of this process is blocked in; -1 while it runs
// or when the kernel does not say.
long blocked_in(const std::string& tid) {
  std::ifstream f("/proc/self/task/" + tid + "/syscall");
  std::string first;
  // The file starts with the system call number, or with "running" or "-1"; the digit check maps
  // both of those to -1.
  if (!(f >> first) || first.empty() || first[0] < '0' || first[0] > '9') return -1;
  return std::stol(first);
}

// Some architectures define only ppoll and pselect6, so the older calls are checked only where
// they exist.
bool is_wait_on_descriptors(long nr) {
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
#ifdef SYS_select
  if (nr == SYS_select) return true;
#endif
  return nr == SYS_ppoll || nr == SYS_pselect6;
}

bool is_sleep(long nr) {
#ifdef SYS_nanosleep
  if (nr == SYS_nanosleep) return true;
#endif
  return nr == SYS_clock_nanosleep;
}

bool can_see_system_calls() {
  // Opens the file of the main thread, whose id equals the pid; if the kernel provides no such
  // file, the tests that need it skip.
  return static_cast<bool>(
      std::ifstream("/proc/self/task/" + std::to_string(::getpid()) + "/syscall"));
}

// The thread a new client starts, by its id under /proc/self/task.
std::string poll_thread_of(const std::function<void()>& make_client) {
  const std::set<std::string> before = own_threads();
  make_client();
  std::vector<std::string> started;
  for (const auto& id : own_threads())
    if (!before.count(id)) started.push_back(id);
  // Anything other than exactly one new thread gives an empty id, which fails the callers' ASSERT.
  return started.size() == 1 ? started[0] : std::string();
}

TEST(MakeBonjourClient, DestroyedFromAnotherThreadAfterItsPollThreadEnds) {
  if (!can_see_system_calls()) GTEST_SKIP() << "the kernel does not show a thread's system call";
  boost::shared_ptr<zeroconf::client> c;
  const std::string tid = poll_thread_of([&] { c.reset(zeroconf::make_bonjour_client(0)); });
  ASSERT_FALSE(tid.empty());
  // Waits until the poll thread sits in its sleep before the client is destroyed.
  ASSERT_TRUE(eventually([&] { return is_sleep(blocked_in(tid)); }));
  // The moved pointer is the last reference, so the client is destroyed on the other thread.
  std::thread([moved = std::move(c)]() mutable { moved.reset(); }).join();
  // Joined: the poll thread is gone or on its way out, never back in its
  // 100 ms sleep.
  EXPECT_FALSE(is_sleep(blocked_in(tid)));
}

// Takes 40 samples 23 ms apart, about 920 ms in all; each sample must not be a wait on
// descriptors, and at least one must be a sleep.
TEST(MakeBonjourClient, WithoutOperationsItsPollThreadOnlySleeps) {
  if (!can_see_system_calls()) GTEST_SKIP() << "the kernel does not show a thread's system call";
  boost::shared_ptr<zeroconf::client> c;
  const std::string tid = poll_thread_of([&] { c.reset(zeroconf::make_bonjour_client(0)); });
  ASSERT_FALSE(tid.empty());

  int sleeps = 0;
  for (int i = 0; i < 40; ++i) {
    const long nr = blocked_in(tid);
    EXPECT_FALSE(is_wait_on_descriptors(nr)) << "system call " << nr;
    if (is_sleep(nr)) ++sleeps;
    // Since 23 ms does not divide 100 ms, the samples drift across the poll cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(23));
  }
  EXPECT_GT(sleeps, 0);
}

}  // namespace
