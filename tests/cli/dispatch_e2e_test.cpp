// The checks that the dispatch and run-project-build-task branches make before their feature,
// through the built binary: the first failing check is the run's one line on stderr, exit 1.

#include <sys/stat.h>

#include "engine_run.hpp"

namespace velmora::cli {
namespace {

using Args = std::vector<std::string>;

// Each row pairs a command line with the one message it must end with. Rows that break several
// rules at once pin down which check comes first, so reordering the checks in a branch changes the
// message and fails the row.
TEST(DispatchBranch, ChecksBeforeTheFeatureInOrder) {
  testing::TempDir dir;
  // The modes are set with chmod because the umask can narrow the permissions given at creation.
  std::filesystem::create_directory(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  std::filesystem::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  // Neither cancel file is created. The rows that use them differ in the mode of the parent
  // directory, which is what the directory check judges.
  const std::string private_cancel = (dir / "private" / "cancel").string();
  const std::string open_cancel = (dir / "open" / "cancel").string();
  // These options form the lifecycle authority and are added to a row together. The parent pid is
  // wrong on purpose, so a row that passes the earlier checks still stops before any real Start or
  // build.
  const Args authority = {"--project-name", "P", "--lifecycle-session", "s", "--native-parent-pid", "1"};
  // Takes the base by value and returns the extended copy, so `authority` can be reused by several
  // rows.
  const auto with = [](Args base, const Args& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // An example of the order: `start-server` with the authority and the open directory breaks two
  // rules, the directory mode and the parent pid, and must report the directory. With the private
  // directory the first check passes and the parent mismatch appears. Likewise `delete-project`
  // with a relative cancel file and a nonexistent root reports the root. The text row shows that
  // outer blanks are trimmed from the echoed command while the two inner ones stay.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"dispatch", "--text", "start", "--cancel-file", "/c"}, "--cancel-file is not available for text dispatch"},
      {{"dispatch", "start-server", "--cancel-file", "/c"},
       "--cancel-file for Start or Restart requires signed native lifecycle authority"},
      {with({"dispatch", "start-server", "--dry-run", "--cancel-file", private_cancel}, authority),
       "lifecycle notification authority is available only for a real Start or Restart admitted by the signed "
       "native app"},
      {{"dispatch", "stop-server", "--block-server-start-on-low-memory", "false"},
       "the server Start memory preference is accepted only for a local Start or Restart"},
      {{"dispatch", "stop-ide", "--block-server-start-on-low-memory", "true"},
       "refusing to stop IDE without --ide-app-path; selected IntelliJ app evidence is required so sibling Studio "
       "sessions are not touched"},
      {{"dispatch", "restart-server", "--expected-server-pid", "5", "--expected-server-process-instance-id", "i"},
       "run configuration `Server (Application)` was not found"},  // the restart resolves its pair first
      {{"dispatch", "start-server", "--expected-server-pid", "5", "--expected-server-process-instance-id", "i"},
       "an expected server process identity is accepted only for Stop, Force Stop, or Restart"},
      {with({"dispatch", "start-server", "--cancel-file", open_cancel}, authority),
       "the Build cancellation directory `" + (dir / "open").string() +
           "` must be owned by the current user and inaccessible to group/other users"},
      {with({"dispatch", "start-server", "--cancel-file", private_cancel}, authority),
       "lifecycle notification authority parent does not match"},  // the test, not pid 1, is the parent
      {{"dispatch", "stop-ide", "--progress-json"},
       "--progress-json and --result-json are only valid for named dispatch delete-project"},
      {{"dispatch", "delete-project", "--result-json", "--cancel-file", "relative", "--project-root",
        "/nonexistent-velmora"},
       "project deletion target `/nonexistent-velmora` is invalid: No such file or directory (os error 2)"},
      {{"dispatch", "--text", " Frobnicate  it "}, "unsupported command text: Frobnicate  it"},
      {{"dispatch"}, "either --text or a command value is required"},
      {{"run-project-build-task", "--project-root", "/p", "--task", "clean", "--block-build-on-low-memory", "true"},
       "--block-build-on-low-memory is accepted only for --task build"},
      {with({"run-project-build-task", "--project-root", "/p", "--task", "build", "--application-name", "A",
             "--cancel-file", open_cancel},
            authority),
       "the Build cancellation directory `" + (dir / "open").string() +
           "` must be owned by the current user and inaccessible to group/other users"},
      {with({"run-project-build-task", "--project-root", "/p", "--task", "build", "--application-name", "A",
             "--cancel-file", private_cancel},
            authority),
       "lifecycle notification authority parent does not match"},  // the test, not pid 1, is the parent
      {{"run-project-build-task", "--project-root", "/p", "--task", "build", "--block-build-on-low-memory", "false"},
       "project build task root `/p` is invalid: No such file or directory (os error 2)"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto result = testing::run_engine(args);
    // Status 2 comes from the parser and its output has another form, so the row is reported once
    // and the comparisons below are skipped.
    if (result.exit_status == 2) {
      // A relation of the table refused it first; the branch's own check is then not reached.
      ADD_FAILURE() << result.err;
      continue;
    }
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    // Equality with the whole of stderr proves that no second check added a line and that no
    // prefix was put before the message.
    EXPECT_EQ(result.err, message + "\n");
  }
}

}  // namespace
}  // namespace velmora::cli
