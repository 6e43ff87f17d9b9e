/*
 * Checks what a Row Build reports besides its result, on two channels: lines on standard error and
 * events in a recording sink. RowBuild holds a temporary project and a publisher tied to that
 * sink, and captured_stderr redirects descriptor 2 around a run. Refused requests must leave both
 * channels empty, while a Build that fails must report its start and its failure on both.
 */
#include "commands/build/row_build.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/build_project_fixture.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// What the Row Build wrote on standard error while `body` ran.
template <class Body>
std::string captured_stderr(const fs::path& file, Body body) {
  // Keeps a second descriptor for the real standard error, so it can be put back after the run.
  const int saved = ::dup(STDERR_FILENO);
  // O_TRUNC lets several runs use the same file without seeing each other's text. O_CLOEXEC covers
  // only this descriptor; the copy that dup2 puts on descriptor 2 does not have the flag.
  const int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(into, STDERR_FILENO);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(into);
  ::close(saved);
  return testing::read_file(file);
}

// Declaration order matters: root and marker are built from dir, and publisher takes root and
// sink, so these must be initialised before it.
struct RowBuild {
  testing::TempDir dir;
  fs::path root = testing::write_build_project(fs::canonical(dir.path()) / "p");
  fs::path marker = fs::canonical(dir.path()) / "cancel";
  std::shared_ptr<testing::RecordingEventSink> sink = std::make_shared<testing::RecordingEventSink>();
  monitoring::AppOwnedBuildLifecyclePublisher publisher{root, "Server", "P", std::nullopt, sink, false};

  ProjectBuildTaskRequest request(ProjectBuildTaskKind task = ProjectBuildTaskKind::Build, bool dry = false) const {
    return ProjectBuildTaskRequest{root, "Server", std::nullopt, dry, task};
  }
  // The request is moved into the parameters, so a caller that needs it again passes a copy.
  Result<process::ProcessOutput> run(ProjectBuildTaskRequest request, const fs::path& cancel_file) const {
    ProjectBuildTaskParameters parameters;
    parameters.request = std::move(request);
    parameters.cancel_file = cancel_file;
    return run_row_build(parameters, publisher);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const auto& published : sink->events()) texts.push_back(published.event.message);
    return texts;
  }
};

// The requests differ from an acceptable one in kind, dry-run flag, Application name or marker
// path. The SyncIdeaGclasses row also has a relative marker, yet gets the message about the Build,
// so the kind is judged before the marker.
TEST(RowBuild, RefusalsComeBeforeAnyReport) {
  RowBuild row;
  const std::string one_build = "canonical Row Build lifecycle requires one real fixed project Build";
  ProjectBuildTaskRequest blank = row.request();
  blank.application_name = "   ";
  const std::vector<std::tuple<ProjectBuildTaskRequest, fs::path, std::string>> cases = {
      {row.request(ProjectBuildTaskKind::Build, true), row.marker, one_build},
      {row.request(ProjectBuildTaskKind::Clean), row.marker, one_build},
      {row.request(ProjectBuildTaskKind::FullClean), row.marker, one_build},
      {row.request(ProjectBuildTaskKind::SyncIdeaGclasses), "relative", one_build},
      {blank, row.marker, "canonical Row Build lifecycle requires the exact selected Application"},
      {row.request(), "relative", "canonical Row Build lifecycle requires an absolute private cancellation marker"},
  };
  for (const auto& [request, marker, refusal] : cases) {
    SCOPED_TRACE(refusal);
    // Gives result a value before the lambda assigns it. If the run never happened, the text "not
    // run" would fail the comparison below.
    Result<process::ProcessOutput> result = VelmoraError::message("not run");
    const std::string err = captured_stderr(row.dir / "stderr", [&] { result = row.run(request, marker); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), refusal);
    EXPECT_EQ(err, "");
  }
  // The sink is shared by the whole table, so one check here covers each refused request.
  EXPECT_TRUE(row.sink->events().empty());
}

TEST(RowBuild, AFailedBuildReportsStartedThenFailedAndKeepsItsError) {
  // Without any Studio build log the project's build state cannot be verified: the Build fails
  // before it takes anything.
  RowBuild row;
  Result<process::ProcessOutput> result = VelmoraError::message("not run");
  const std::string err = captured_stderr(row.dir / "stderr", [&] { result = row.run(row.request(), row.marker); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().text().starts_with("External Build fallback blocked because the project build state "
                                        "cannot be verified safely"))
      << result.error().text();
  EXPECT_EQ(err,
            "VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"started\"}\n"
            "VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"failed\"}\n");
  EXPECT_EQ(row.messages(), (std::vector<std::string>{"Zedorizid build started", "Zedorizid build failed"}));
  // The closing event carries no details, so the error text reaches the caller through the result
  // alone.
  EXPECT_FALSE(row.sink->events().back().event.details);

  // A sink that refuses leaves one warning per refused notification; the result stays the Build's.
  row.sink->fail_next_publishes(2, VelmoraError::message("outbox full"));
  const std::string warned = captured_stderr(row.dir / "stderr", [&] { result = row.run(row.request(), row.marker); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("External Build fallback blocked")) << result.error().text();
  // A run publishes twice, at the start and at the end, and both calls are set to fail. The start
  // warning comes before the started line and the closing warning after the failed line, so the
  // order of the text is part of the check.
  EXPECT_EQ(warned,
            "warning: canonical BuildStarted notification could not be admitted; Build result is unchanged\n"
            "VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"started\"}\n"
            "VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"failed\"}\n"
            "warning: canonical terminal Build notification could not be admitted; Build result is unchanged\n");
}

}  // namespace
}  // namespace velmora::commands
