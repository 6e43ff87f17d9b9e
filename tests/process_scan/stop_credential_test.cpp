/*
 * Checks which credential for stopping a server can be read from its JVM arguments: a stop key, a
 * launch id with its log file, or none. The first test covers the calls that succeed, including
 * those that find nothing, and the second covers arguments so ambiguous that the call fails. Both
 * build their argument lists with `with()` and their log paths with `log_for()`.
 */
#include "process_scan/stop_credential.hpp"

#include "logs/app_owned_log.hpp"

namespace velmora::process_scan {
namespace {

using Args = std::vector<std::string>;
using Credential = std::optional<ExactServerStopCredential>;

const std::string kRoot = "/work/project";
const std::string kApp = "Policy Server";
// The parentheses matter: they give 64 letters, whereas braces would make a string of two
// characters.
const std::string kKey(64, 'a');
const std::string kLaunch = "0123456789abcdef0123456789abcdef";

// Takes the path from the logging code itself, so the tests do not depend on how the log file is
// named.
std::string log_for(const std::string& root, const std::string& app, const std::string& launch) {
  return logs::app_owned_server_log_file_for_launch(root, app, launch).string();
}

// Puts a launcher and an ordinary option in front, so the credential is never the first argument.
Args with(std::initializer_list<std::string> extra) {
  Args args = {"/jdk/bin/java", "-Xmx1g"};
  args.insert(args.end(), extra);
  return args;
}

TEST(ExactServerStopCredential, StopKeyOrLaunchLogOrNothing) {
  const std::string log = log_for(kRoot, kApp, kLaunch);
  const Credential launch_log = AppOwnedLaunchLogCredential{kLaunch, log};
  struct Case {
    const char* what;
    Args args;
    // An empty value means the call succeeded and found no usable credential, which is different
    // from a failure.
    Credential expected;
  };
  // A stop key decides alone: if it is malformed, a valid launch log beside it is not used.
  // `kKey.substr(1)` has 63 letters, and with "A" in front it has 64 but one capital. The log path
  // is compared by the place it names, so "//modules/./configuration" passes, yet the credential
  // keeps the spelling it was given. The upper-case id comes with a log path built from that same
  // id, so the case of the id is what rules it out.
  const Case cases[] = {
      {"stop key", with({"-DSTOP.KEY=" + kKey}), StopKeyCredential{kKey}},
      {"stop key wins",
       with({"-DSTOP.KEY=" + kKey, "-Dvelmora.launch.id=" + kLaunch, "-Dvelmora.launch.output.file=" + log}),
       StopKeyCredential{kKey}},
      {"63 characters",
       with({"-DSTOP.KEY=" + kKey.substr(1), "-Dvelmora.launch.id=" + kLaunch, "-Dvelmora.launch.output.file=" + log}),
       std::nullopt},
      {"upper case",
       with({"-DSTOP.KEY=A" + kKey.substr(1), "-Dvelmora.launch.id=" + kLaunch, "-Dvelmora.launch.output.file=" + log}),
       std::nullopt},
      {"bare stop key", with({"-DSTOP.KEY", "-Dvelmora.launch.id=" + kLaunch, "-Dvelmora.launch.output.file=" + log}),
       std::nullopt},
      {"launch log", with({"-Dvelmora.launch.id=" + kLaunch, "-Dvelmora.launch.output.file=" + log}), launch_log},
      {"launch log written with extra separators",
       with({"-Dvelmora.launch.id=" + kLaunch, "-Dvelmora.launch.output.file=" + kRoot +
                                                   "//modules/./configuration/tmp/" +
                                                   std::filesystem::path(log).filename().string()}),
       AppOwnedLaunchLogCredential{
           kLaunch, kRoot + "//modules/./configuration/tmp/" + std::filesystem::path(log).filename().string()}},
      {"another project's log",
       with({"-Dvelmora.launch.id=" + kLaunch, "-Dvelmora.launch.output.file=" + log_for("/other", kApp, kLaunch)}),
       std::nullopt},
      {"another Application's log",
       with({"-Dvelmora.launch.id=" + kLaunch, "-Dvelmora.launch.output.file=" + log_for(kRoot, "Other", kLaunch)}),
       std::nullopt},
      {"upper-case launch id",
       with({"-Dvelmora.launch.id=0123456789ABCDEF0123456789abcdef",
             "-Dvelmora.launch.output.file=" + log_for(kRoot, kApp, "0123456789ABCDEF0123456789abcdef")}),
       std::nullopt},
      {"launch id alone", with({"-Dvelmora.launch.id=" + kLaunch}), std::nullopt},
      {"nothing", with({}), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = exact_server_stop_credential_from_jvm_arguments(kRoot, kApp, c.args);
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(*got, c.expected) << c.what;
  }
}

TEST(ExactServerStopCredential, AmbiguousCredentialsFail) {
  const std::string log = log_for(kRoot, kApp, kLaunch);
  struct Case {
    Args args;
    std::string message;
  };
  // The two messages tell which pair of arguments was at fault, so the table checks the text and
  // not just the failure.
  const std::string duplicate_key = "exact shutdown capability rejected duplicate live STOP.KEY arguments";
  const std::string ambiguous_binding = "exact shutdown capability rejected ambiguous app-owned launch binding";
  // Repeating an argument fails even when the values are equal, and a bare `-DSTOP.KEY` counts as
  // a repeat. A single bare launch id or output file fails too, while a single bare stop key in
  // the test above just gives no credential.
  const Case cases[] = {
      {with({"-DSTOP.KEY=" + kKey, "-DSTOP.KEY=" + kKey}), duplicate_key},
      {with({"-DSTOP.KEY=" + kKey, "-DSTOP.KEY"}), duplicate_key},
      {with({"-Dvelmora.launch.id=" + kLaunch, "-Dvelmora.launch.output.file=" + log,
             "-Dvelmora.launch.output.file=" + log}),
       ambiguous_binding},
      {with({"-Dvelmora.launch.id=" + kLaunch, "-Dvelmora.launch.id=" + kLaunch}), ambiguous_binding},
      {with({"-Dvelmora.launch.id", "-Dvelmora.launch.output.file=" + log}), ambiguous_binding},
      {with({"-Dvelmora.launch.output.file"}), ambiguous_binding},
  };
  for (const Case& c : cases) {
    const auto got = exact_server_stop_credential_from_jvm_arguments(kRoot, kApp, c.args);
    // Must stop the test if the call succeeded, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(got) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error().text(), c.message);
  }
}

}  // namespace
}  // namespace velmora::process_scan
