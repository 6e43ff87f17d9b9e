#include "monitoring/event_details.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace velmora::monitoring {
namespace {

using velmora::testing::ScopedEnv;

TEST(TruncateDetails, CountsCharactersNotBytes) {
  const std::string ten = "\u00e9\u00e9\u4e2d\u4e2d\U0001F600\U0001F600\u00e9\u00e9\u00e9\u00e9";
  EXPECT_EQ(truncate_details(ten, 4), "\u00e9\u00e9\u4e2d\u4e2d");
  EXPECT_EQ(truncate_details(ten, 10), ten);
  EXPECT_EQ(truncate_details(ten, 11), ten);
  EXPECT_EQ(truncate_details(ten, 0), "");
  EXPECT_EQ(truncate_details("", 3), "");
  // A stray byte counts as one character and is never joined to its neighbour.
  EXPECT_EQ(truncate_details(std::string("a\xff\u00e9z"), 3), std::string("a\xff\u00e9"));
}

TEST(SafeMonitoringDetails, HomeAndDrivePaths) {
  ScopedEnv home("HOME", "/srv/people/alice/");
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"failed at /Users/bob/project/x.log, retry", "failed at [redacted-path], retry"},
      {"C:\\Users\\bob\\x.txt now", "[redacted-path] now"},
      {"d:\\a;b", "[redacted-path];b"},
      {"/home/carol/w/gw.log:12", "[redacted-path]:12"},
      {"cwd '/root/.gradle/x'", "cwd '[redacted-path]'"},
      {"/srv/people/alice/work/a b", "[redacted-path] b"},
      {"/srv/people/alice", "[redacted-path]"},
      {"/srv/people/alice<", "[redacted-path]<"},
      {"/srv/people/alicex/y", "/srv/people/alicex/y"},
      {"/Users/ alone, /home/, /rooted/x, /Users", "/Users/ alone, /home/, /rooted/x, /Users"},
      {"plain text stays", "plain text stays"},
      {"token=/Users/bob/x", "token=[redacted]"},
      {"see http://h/Users/bob", "see [redacted-url]"},
      {"/Users/bob\u3000next", "[redacted-path]\u3000next"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_monitoring_details(c.input), c.expected) << c.input;
}

TEST(SafeMonitoringDetails, HomeThatNamesNoDirectoryIsIgnored) {
  for (const char* value : {"/", "relative/dir", ""}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(safe_monitoring_details("in relative/dir/x /x"), "in relative/dir/x /x") << value;
  }
  ScopedEnv unset("HOME", nullptr);
  EXPECT_EQ(safe_monitoring_details("/home/u/x"), "[redacted-path]");
}

TEST(UnixTimeMillis, ClampsBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(unix_time_millis_at(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(unix_time_millis_at(system_clock::time_point(microseconds(1'234'567'890))), 1'234'567u);
  EXPECT_EQ(unix_time_millis_at(system_clock::time_point{}), 0u);
  const auto now = unix_time_millis();
  EXPECT_GT(now, 1'600'000'000'000u);
}

}  // namespace
}  // namespace velmora::monitoring
