// `clone-project` as a whole: dry run, a real clone and what it leaves, cancellation and failure
// at the checkpoints that follow the reservation, the database step's outcomes, a killed engine,
// and the account-clone finalization entry. The clone rebinds a copied Build Accelerator record
// under the account's home (never HOME), so these tests run with a home of their own (PrivateHome).

#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "build_accelerator/context.hpp"
#include "build_accelerator/locks.hpp"
#include "clone_target_ownership/markers.hpp"
#include "ide_discovery/classification.hpp"
#include "project_clone/clone_command.hpp"
#include "project_clone/clone_fixture.hpp"
#include "project_clone/rewrite.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"

namespace velmora::project_clone {
namespace {

using namespace testing;

// One source project under a temporary folder, with an entry for each thing the clone treats
// specially: run configurations with ports, embedded paths, a set-id script, a binary file, a
// read-only folder, links and a pipe. The members initialise in declaration order, so tmp must
// stay first because HOME and the paths are built from it. The parent is canonical so that
// native() strings compare equal to the reported paths even when the temporary folder is reached
// through a symlink. The target is only the expected name, and the fixture never creates it.
struct CloneScene {
  TempDir tmp;
  velmora::testing::ScopedEnv home{"HOME", (tmp / "home").c_str()};
  fs::path parent = fs::canonical(tmp.path()) / "work";
  fs::path source = parent / "Claims";
  fs::path target = parent / "Claims_1";

  CloneScene() {
    fs::create_directories(tmp / "home");
    write_project_marker(source);
    // The two run configurations must end on one port pair although they state their port
    // differently, one as a number and the other through a variable. The variable's value is
    // expected to come from the jetty.xml default below, 21180.
    write_application(source, "server.xml", "Server", "-Xmx2g -Dgw.port=21080 -DSTOP.PORT=21079");
    write_application(source, "tools.xml", "Tools", "-Dgw.port=${jettyPort}");
    write_file_creating_parents(source / "modules/configuration/deploy/WEB-INF/jetty.xml",
                                R"(<Configure><SystemProperty name="gw.port" default="21180"/></Configure>)");
    // The source path occurs three times, but only two occurrences are the project itself. In the
    // third it is just the beginning of a longer sibling name, ClaimsArchive, so a plain text
    // replacement would damage it.
    write_file_creating_parents(source / "config/paths.txt",
                                "root=" + source.native() + "\nagain=" + source.native() + "/x\nsibling=" +
                                    source.native() + "Archive/a\n");
    // The mode is set again by chmod because, unlike a mode given at creation, it is not reduced
    // by the umask. The test needs the set-id bit really present in order to see it dropped.
    write_file_creating_parents(source / "bin/run.sh", "#!/bin/sh\n", 04755);
    ::chmod((source / "bin/run.sh").c_str(), 04755);
    // The leading NUL has to be built as a string of length one, since a literal would end at it.
    // The source path after it gives a wrong rewrite something to change.
    write_file_creating_parents(source / "data/blob.bin", std::string(1, '\0') + source.native());
    // The file is written before the folder loses its write permission, because an ordinary user
    // could not create it afterwards.
    write_file_creating_parents(source / "locked/inside.txt", "x");
    ::chmod((source / "locked").c_str(), 0555);
    // The link points outside the project to a folder that exists, so following it would pull
    // foreign files into the clone.
    fs::create_symlink("/etc", source / "out-link");
    // A second name for the same inode as config/paths.txt. The clone is expected to treat it as a
    // file of its own, with its own replacement count.
    fs::create_hard_link(source / "config/paths.txt", source / "hard.txt");
    ::mkfifo((source / "pipe").c_str(), 0600);
  }
  // Restores write permission so that the temporary tree can be deleted. This body runs before the
  // members are destroyed, so tmp still exists here. When no clone was made the chmod on the
  // target simply fails, and its result is ignored.
  ~CloneScene() {
    for (const fs::path& p : {source / "locked", target / "locked"}) ::chmod(p.c_str(), 0755);
  }
  ProjectCloneRequest request() const {
    ProjectCloneRequest r;
    r.project_root = source;
    return r;
  }
  // Returns the path only, and a test creates the file when it wants a cancellation. It lies
  // beside the project rather than inside it, so it does not become one of the copied files.
  fs::path cancel_file() const { return tmp / "cancel"; }
};

TEST(CloneProjectPrivateHome, DryRunPlansAndCreatesNothing) {
  CloneScene scene;
  auto request = scene.request();
  request.dry_run = true;
  const auto report = clone_project(request);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->dry_run);
  EXPECT_FALSE(report->copied);
  // With no sibling clone present the first free number is 1, so Claims plans to Claims_1.
  EXPECT_EQ(report->target_project_root, scene.target.native());
  EXPECT_EQ(report->message, "Dry run: would clone project to " + scene.target.native());
  EXPECT_FALSE(fs::exists(scene.target));
}

TEST(CloneProjectPrivateHome, RealCloneCopiesRewritesRepairsAndCommits) {
  CloneScene scene;
  auto request = scene.request();
  request.progress_json = true;
  velmora::testing::StderrCapture capture;
  const auto report = clone_project(request);
  const std::string progress = capture.finish();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->copied);
  EXPECT_EQ(report->message, "Cloned project to " + scene.target.native());
  // The nine are product.properties, server.xml, tools.xml, jetty.xml, paths.txt, hard.txt,
  // run.sh, blob.bin and locked/inside.txt. The symlink and the pipe are not counted.
  EXPECT_EQ(report->files_copied, 9u);
  // Rewritten files are counted; the sibling path and the NUL-holding file stay.
  std::map<std::string, std::uint64_t> replaced;
  // Keyed by path so that the comparison does not depend on the order in which files were
  // rewritten. The whole map is compared, so an unexpected rewritten file fails the test too.
  for (const auto& r : report->path_replacements) replaced[r.path] = r.count;
  EXPECT_EQ(replaced, (std::map<std::string, std::uint64_t>{{"config/paths.txt", 2}, {"hard.txt", 2}}));
  EXPECT_EQ(read_file(scene.target / "config/paths.txt"),
            "root=" + scene.target.native() + "\nagain=" + scene.target.native() + "/x\nsibling=" +
                scene.source.native() + "Archive/a\n");
  EXPECT_EQ(read_file(scene.target / "data/blob.bin"), read_file(scene.source / "data/blob.bin"));
  EXPECT_EQ(read_file(scene.target / "modules/configuration/product.properties"),
            read_file(scene.source / "modules/configuration/product.properties"));
  // Links and special files are absent and warned; modes are the source's, set-id dropped.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scene.target / "out-link")));
  // symlink_status looks at the entry itself. Plain exists would follow a link and answer for its
  // destination instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scene.target / "pipe")));
  // The volume's own verdict comes first when the temporary volume is small (a private tmpfs).
  auto warnings = report->warnings;
  std::erase_if(warnings, [](const std::string& w) { return w.starts_with("Project clone is estimated to leave"); });
  // ElementsAre fixes both the order and the number of warnings, so an additional one fails here.
  // The database warning is expected because the scene has no database-config.xml.
  EXPECT_THAT(warnings, ::testing::ElementsAre("Skipped symlink entry out-link", "Skipped unsupported entry pipe",
                                                       "Database copy skipped: Local SQL Server database configuration is missing"));
  EXPECT_EQ(mode_of(scene.target / "bin/run.sh"), 0755u);
  // The read-only mode has to be in place at the end although the folder also receives a file, so
  // it can only be applied once its contents are written.
  EXPECT_EQ(mode_of(scene.target / "locked"), 0555u);
  EXPECT_EQ(mode_of(scene.target), mode_of(scene.source));
  // The marker protects an uncommitted target, so a finished clone must no longer carry an active
  // one.
  EXPECT_FALSE(*clone_target_ownership::has_active_clone_target_ownership_marker(scene.target));
  // A copy without a Build Accelerator record leaves no lock file in the account's home.
  const auto context = build_accelerator::resolve_context(scene.target);
  // The lock file is named after the project id, which is why the context of the new clone is
  // resolved first.
  ASSERT_TRUE(context) << context.error().text();
  const auto locks = build_accelerator::stable_user_lock_directory_path(*build_accelerator::effective_user_home_directory());
  ASSERT_TRUE(locks) << locks.error().text();
  EXPECT_FALSE(fs::exists(*locks / (context->project_id + ".lock")));
  // Both Applications on one new pair.
  std::vector<std::tuple<std::string, int, int, std::string>> ports;
  for (const auto& a : report->port_adjustments) ports.emplace_back(a.path, a.old_port, a.new_port, a.kind);
  // The source pair 21080/21079 moves to 21082/21081, keeping the stop port one below the main
  // port. The pair 21081/21080 would reuse the source's own 21080. The tools entry reports 21180
  // as its old port, the default behind its variable, and joins the same new port.
  EXPECT_EQ(ports, (std::vector<std::tuple<std::string, int, int, std::string>>{
                       {".idea/runConfigurations/server.xml", 21080, 21082, "gw.port"},
                       {".idea/runConfigurations/server.xml", 21079, 21081, "STOP.PORT"},
                       {".idea/runConfigurations/tools.xml", 21180, 21082, "gw.port"}}));
  // Progress from planning to completed, percent never falling.
  std::vector<std::string> phases;
  // Starts below zero so that a first event of 0 percent passes the comparison.
  int last_percent = -1;
  // Each progress line is a complete JSON object, so a stray line of other text on stderr makes
  // the parse throw and fails the test.
  std::istringstream lines(progress);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line);
    phases.push_back(event["phase"]);
    if (event["phase"] == "copying" && event.contains("percent")) {
      EXPECT_GE(event["percent"].get<int>(), last_percent);
      last_percent = event["percent"];
    }
  }
  // Stops the test here, because front and back on an empty vector are undefined.
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "planning");
  EXPECT_EQ(phases.back(), "completed");
  // This also proves that copying reported a percentage at all, since the value would otherwise
  // still be -1.
  EXPECT_EQ(last_percent, 100);
  // A second clone takes the next number and the next pair (the first clone is now a sibling).
  const auto second = clone_project(scene.request());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->target_project_root, (scene.parent / "Claims_2").native());
  // The source holds 21080/21079 and Claims_1 holds 21082/21081, so the next pair is 21084/21083.
  // The first adjustment is the main port of server.xml.
  EXPECT_EQ(second->port_adjustments.front().new_port, 21084);
}

TEST(CloneProjectPrivateHome, CancelBeforeStartAndAfterReservationLeavesNothing) {
  CloneScene scene;
  auto request = scene.request();
  request.cancel_file = scene.cancel_file();
  // The file is empty, so its presence alone asks for the cancellation.
  velmora::testing::write_file(scene.cancel_file(), "");
  const auto early = clone_project(request);
  // A cancellation is a successful result with its cancelled flag set, not an error.
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->cancelled);
  EXPECT_EQ(early->message, "Project clone cancelled before clone target was created");
  // A clone stopped this early carries no disk space verdict.
  EXPECT_EQ(early->disk_space_preflight.status, DiskSpaceStatus::unknown);
  // Without this the second run would also stop at the start and never reach the database step.
  fs::remove(scene.cancel_file());
  // The cancel appears while the database step runs: the reserved folder goes, the copy is rolled back.
  bool rolled_back = false;
  // This callback stands in for the real database copy. It captures locals by reference, so the
  // request must not be used after scene and rolled_back are gone.
  request.duplicate_database = [&](const fs::path&, const fs::path&, const std::optional<fs::path>&) {
    velmora::testing::write_file(scene.cancel_file(), "");
    // The step reports success, with the configuration file, old and new database name, old and
    // new port, and a function that undoes the copy. The cancellation is noticed only afterwards,
    // so the clone has to call that function as well as remove the folder.
    return Result<LocalDatabaseCloneOutcome>(local_database_clone::SqlServer{
        {"modules/configuration/config/database-config.xml", "Claims", "Claims_1", 1433, 14330}, [&]() -> Status {
          rolled_back = true;
          return ok();
        }});
  };
  const auto late = clone_project(request);
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_TRUE(late->cancelled);
  EXPECT_EQ(late->message, "Project clone cancelled; removed partial clone target " + scene.target.native());
  EXPECT_TRUE(rolled_back);
  EXPECT_FALSE(fs::exists(scene.target));
}

// Three runs share one scene and one request, and only the database callback changes. The first
// two must leave no folder behind, otherwise the third would be planned under a different number.
TEST(CloneProjectPrivateHome, DatabaseStepOutcomes) {
  CloneScene scene;
  auto request = scene.request();
  request.duplicate_database = [](const fs::path&, const fs::path&, const std::optional<fs::path>&) {
    // This error and the next are built the same way and differ only in their text. This text
    // makes the clone end as cancelled, while the other makes it fail.
    return Result<LocalDatabaseCloneOutcome>(VelmoraError::message("account clone cancelled"));
  };
  const auto cancelled = clone_project(request);
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_FALSE(fs::exists(scene.target));

  request.duplicate_database = [](const fs::path&, const fs::path&, const std::optional<fs::path>&) {
    return Result<LocalDatabaseCloneOutcome>(VelmoraError::message("docker is not running"));
  };
  const auto failed = clone_project(request);
  ASSERT_FALSE(failed);
  // The database error reaches the caller unchanged, without a prefix from the clone.
  EXPECT_EQ(failed.error().text(), "docker is not running");
  EXPECT_FALSE(fs::exists(scene.target));

  request.duplicate_database = [](const fs::path&, const fs::path&, const std::optional<fs::path>&) {
    return Result<LocalDatabaseCloneOutcome>(local_database_clone::SqlServer{
        {"modules/configuration/config/database-config.xml", "Claims", "Claims_1", 1433, 14330}, [] { return ok(); }});
  };
  const auto copied = clone_project(request);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_TRUE(copied->copied);
  // ASSERT rather than EXPECT, because the next line indexes the vector.
  ASSERT_EQ(copied->database_adjustments.size(), 1u);
  EXPECT_EQ(copied->database_adjustments[0].new_value, "Claims_1");
  // The database port is appended after the run configuration ports, so it is the last adjustment.
  EXPECT_EQ(copied->port_adjustments.back().kind, "database-port");
  EXPECT_EQ(copied->port_adjustments.back().new_port, 14330);
}

// Works on plain vectors, with no project on disk. A file rewritten twice should show one
// adjustment from its first old value to its last new value.
TEST(CloneProjectPrivateHome, DatabaseRewritesFoldIntoEarlierAdjustments) {
  std::vector<ProjectClonePortAdjustment> ports{{"db.xml", 1433, 1500, "database-port"}};
  std::vector<ProjectCloneDatabaseAdjustment> names{{"db.xml", "A", "b", "database-import-name"}};
  // The port entry 1433 to 1500 followed by 1500 to 1600 becomes 1433 to 1600, and the name entry
  // A to b followed by B to C becomes A to C. The names b and B differ only in case and still fold
  // into one entry.
  record_database_endpoint_rewrite(ports, names, {"db.xml", "B", "C", 1500, 1600});
  record_database_endpoint_rewrite(ports, names, {"db.xml", "c", "C", 1600, 1600});  // no change either way
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].new_port, 1600);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].new_value, "C");
  // A file without an earlier entry gets its own port and name adjustment.
  record_database_endpoint_rewrite(ports, names, {"other.xml", "X", "Y", 1, 2});
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_EQ(names.size(), 2u);
  // Undone rewrites leave no adjustment for their file.
  record_database_endpoint_rewrite(ports, names, {"other.xml", "Y", "X", 2, 1});
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(names.size(), 1u);
}

TEST(CloneProjectPrivateHome, BoundedErrorIsRedactedCollapsedAndCut) {
  // The source path is a prefix of the target path. Replacing the source first would leave
  // "[redacted]_1/file", so the expected text also shows that the longer path is matched whole.
  const ProjectClonePlan plan{"/work/Claims", "/work/Claims_1", 1};
  const std::string long_text = "failed at /work/Claims_1/file   and\n" + std::string(300, 'e');
  const std::string bounded = bounded_redacted_clone_error(VelmoraError::message(long_text), plan);
  EXPECT_THAT(bounded, ::testing::StartsWith("failed at [redacted]/file and eee"));
  // After redaction and collapsing, the text is 30 characters of message plus 300 letters, 330 in
  // all. It is cut to 255 and three dots are added, which makes 258.
  EXPECT_EQ(bounded.size(), 255u + 3u);
  EXPECT_THAT(bounded, ::testing::EndsWith("..."));
}

// kill -9 during the copy leaves only the marked folder, which discovery and cloning leave alone.
TEST(CloneProjectPrivateHome, KilledEngineLeavesAMarkedFolderThatDiscoverySkips) {
  CloneScene scene;
  {
    // 256 MiB keeps the copy running long enough to be killed in the middle. The inner scope
    // closes the stream, so the data is flushed before the engine starts.
    std::ofstream big(scene.source / "big.bin", std::ios::binary);
    const std::string chunk(1024 * 1024, 'b');
    for (int i = 0; i < 256; ++i) big << chunk;
  }
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t engine = ::fork();
  ASSERT_GE(engine, 0);
  // The child sends stderr, which carries the progress, into the pipe and discards stdout. If exec
  // fails it leaves through _exit, so it does not run the parent's destructors and delete the
  // scene.
  if (engine == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    // execl hands on the current environment, so the engine runs with the scene's HOME.
    const std::string binary = velmora::testing::engine_path().native();
    ::execl(binary.c_str(), binary.c_str(), "clone-project", "--project-root", scene.source.c_str(), "--progress-json",
            nullptr);
    ::_exit(127);
  }
  ::close(err[1]);
  std::string seen;
  char buffer[4096];
  // The closing brace in the search text keeps 10 or 100 percent from matching. Waiting for 1
  // percent means that the copy has begun and is far from its end.
  while (seen.find("\"percent\":1}") == std::string::npos) {
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    // The parent has closed its own write end, so read returns 0 once the engine is gone. An
    // engine that fails early therefore ends the loop instead of blocking it.
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  ::kill(engine, SIGKILL);
  ::waitpid(engine, nullptr, 0);
  ::close(err[0]);
  // The engine has been reaped by now, so the kernel has released its descriptors and the file
  // locks held through them. This check shows that the kill came during copying and not during
  // planning.
  ASSERT_NE(seen.find("copying"), std::string::npos) << seen;
  ASSERT_TRUE(fs::exists(scene.target));
  EXPECT_TRUE(*clone_target_ownership::has_active_clone_target_ownership_marker(scene.target));
  const auto admitted = ide_discovery::validate_exact_zedorizid_project_root(scene.target, scene.parent);
  // Two separate questions: the first asks whether the check could be carried out, the second
  // whether it accepted the folder. A refusal is a false value, not an error.
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_FALSE(*admitted);
  EXPECT_FALSE(validate_project_clone_source(scene.target));

  // The next clone of the source removes the dead clone's folder and takes its number.
  const auto again = clone_project(scene.request());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->copied);
  EXPECT_EQ(again->target_project_root, scene.target.string());
  // The dead clone was removed, so nothing should be reported as left over.
  for (const auto& warning : again->warnings) EXPECT_EQ(warning.find("unfinished clone"), std::string::npos) << warning;
  EXPECT_FALSE(*clone_target_ownership::has_active_clone_target_ownership_marker(scene.target));
  EXPECT_FALSE(fs::exists(scene.parent / "Claims_2"));
  // The full size shows that the file was copied afresh and is not the partial one from the killed
  // run.
  EXPECT_EQ(read_file(scene.target / "big.bin").size(), 256u * 1024 * 1024);
}

// A project whose environment keeps its database in an H2 file inside the project: the clone says
// the file came with the project files, not that a SQL Server configuration is missing.
TEST(CloneProjectPrivateHome, AnH2DatabaseInsideTheProjectIsReportedAsCopiedWithTheFiles) {
  CloneScene scene;
  // Replaces the scene's server.xml with one that also names the environment dev, which matches
  // the env attribute of the database entry below.
  write_application(scene.source, "server.xml", "Server", "-Dgw.port=21080 -DSTOP.PORT=21079 -Dgw.pc.env=dev");
  write_file_creating_parents(
      scene.source / "modules/configuration/config/database-config.xml",
      "<database-config><database name=\"PolicyCenterDatabase\" env=\"dev\" dbtype=\"h2\"><dbcp-connection-pool "
      "jdbc-url=\"jdbc:h2:file:" + scene.source.native() + "/db/pc\"/></database></database-config>");
  // H2 adds .mv.db to the path in the JDBC address, so db/pc in the configuration is this file on
  // disk.
  write_file_creating_parents(scene.source / "db/pc.mv.db", "H2 store bytes");
  const auto report = clone_project(scene.request());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_THAT(report->warnings,
              ::testing::Contains("Database copy skipped: the H2 database of environment `dev` (db/pc.mv.db) was "
                                  "copied with the project files, and the clone's configuration names the clone's "
                                  "copy"));
  EXPECT_EQ(read_file(scene.target / "db/pc.mv.db"), "H2 store bytes");
  // The closing quote is part of the search, so the whole database path must match, rewritten from
  // the source to the clone.
  EXPECT_NE(read_file(scene.target / "modules/configuration/config/database-config.xml")
                .find("jdbc:h2:file:" + scene.target.native() + "/db/pc\""),
            std::string::npos);
}

// A marked folder whose marker a running clone holds is left alone; one whose marker does not
// prove itself is named, with what to do.
TEST(CloneProjectPrivateHome, UnfinishedTargetsThatAreNotProvablyAbandonedStay) {
  CloneScene scene;
  const std::string hex(64, 'a');
  const fs::path held = scene.parent / "Claims_1";
  // Name and content carry the same 64 digits, so this marker is well formed and only the lock
  // taken below keeps the folder from being removed.
  write_file_creating_parents(held / (".velmora-clone-owner-" + hex + ".marker"),
                              "velmora-clone-owner-v1:" + hex + "\n", 0600);
  // flock belongs to the open file description, so a separate open of the marker conflicts with
  // this lock even inside the same process. The descriptor must stay open until clone_project has
  // returned.
  const int holder = ::open((held / (".velmora-clone-owner-" + hex + ".marker")).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const fs::path forged = scene.parent / "Claims_2";
  // The name has the right form but the content does not repeat its digits, so the marker does not
  // prove who made the folder.
  write_file_creating_parents(forged / (".velmora-clone-owner-" + hex + ".marker"), "someone else's\n", 0600);

  const auto cloned = clone_project(scene.request());
  ::close(holder);
  ASSERT_TRUE(cloned) << cloned.error().text();
  // Both kept folders still occupy their numbers, so the clone moves on to 3.
  EXPECT_EQ(cloned->target_project_root, (scene.parent / "Claims_3").string());
  std::vector<std::string> unfinished;
  for (const auto& warning : cloned->warnings) {
    if (warning.find("unfinished clone") != std::string::npos) unfinished.push_back(warning);
  }
  // Only the forged folder is reported. The held one belongs to a clone that may still be running,
  // so it gets no warning.
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_EQ(unfinished[0],
            "An unfinished clone target `" + forged.string() +
                "` was left by a clone that ended before its commit and could not be removed (project clone ownership "
                "marker does not match the reserved target); remove it by hand once no clone is running: rm -rf '" +
                forged.string() + "'");
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(forged));
  ::chmod((scene.parent / "Claims_3/locked").c_str(), 0755);
}

TEST(CloneProjectPrivateHome, ExtractedCloneFinalization) {
  TempDir tmp;
  velmora::testing::ScopedEnv home("HOME", tmp.path().c_str());
  const fs::path target = fs::canonical(tmp.path()) / "Imported";
  write_project_marker(target);
  // A Windows path in a file on this system: the recorded source may come from another machine, so
  // it is matched as text and not looked up on disk.
  write_file_creating_parents(target / "notes.txt", "C:\\Users\\me\\Claims\\x");
  struct Case {
    std::string source;
    bool valid;
  } cases[] = {{"C:\\Users\\me\\Claims", true}, {"relative/Claims", false}, {"/x/\tClaims", false}, {"/", false}};
  for (const auto& c : cases) {
    const auto report = finalize_extracted_clone_with_cancel(c.source, target, 0, std::nullopt);
    if (!c.valid) {
      ASSERT_FALSE(report) << c.source;
      EXPECT_EQ(report.error().text(), "encrypted clone source metadata is invalid");
      continue;
    }
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_EQ(report->path_replacements.size(), 1u);
    // Only the project prefix is replaced. The backslash and the rest of the path stay as they
    // were.
    EXPECT_EQ(read_file(target / "notes.txt"), target.native() + "\\x");
  }
  fs::remove(target / "modules/configuration/product.properties");
  // The source path is acceptable here, so the refusal can only come from the file just removed
  // from the target.
  const auto missing = finalize_extracted_clone_with_cancel("/x/Claims", target, 1, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "extracted clone is missing a regular modules/configuration/product.properties");
}

}  // namespace
}  // namespace velmora::project_clone

namespace velmora::project_clone {
namespace {

// The engine prints the report and exits 0, a cancelled clone included.
TEST(CloneProjectPrivateHome, EnginePrintsTheReportAndExitsZeroWhenCancelled) {
  CloneScene scene;
  // The cancel file exists before the engine starts, so the run is cancelled without creating a
  // target.
  velmora::testing::write_file(scene.cancel_file(), "");
  const std::string out = (scene.tmp / "out.json").native();
  // The paths are quoted for the shell that std::system starts. The report goes to a file outside
  // the project.
  const std::string command = velmora::testing::engine_path().native() + " clone-project --project-root '" +
                              scene.source.native() + "' --cancel-file '" + scene.cancel_file().native() +
                              "' --pretty > '" + out + "'";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, so the exit code is meaningful only after a normal exit has
  // been confirmed.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string printed = read_file(out);
  // Matching the raw beginning of the output also fixes the key order and the two-space
  // indentation, which parsing the JSON would hide.
  EXPECT_THAT(printed, ::testing::StartsWith("{\n  \"schema_version\": \"clone_project.v1\",\n  \"dry_run\": false,\n  \"cancelled\": true,"));
  EXPECT_FALSE(fs::exists(scene.target));
}

}  // namespace
}  // namespace velmora::project_clone

namespace velmora::project_clone {
namespace {

// Refusals of the copy stage, each after the reservation: the reserved folder is removed again.
TEST(CloneProjectPrivateHome, CopyRefusalsRemoveTheReservedFolder) {
  struct Case {
    std::string label;
    // Changes a freshly built source so that exactly one refusal applies.
    std::function<void(const fs::path&)> prepare;
    std::string error;
  } cases[] = {
      {"a folder named like an ownership marker",
       [](const fs::path& source) { fs::create_directory(source / (".velmora-clone-owner-" + std::string(64, 'b') + ".marker")); },
       "project clone source conflicts with the private target ownership marker"},
      {"a source root without owner write permission", [](const fs::path& source) { ::chmod(source.c_str(), 0500); },
       "project clone source root must grant its owner write and search permission"},
  };
  for (const auto& c : cases) {
    // Each case gets its own scene, because the preparation spoils the source for the next one.
    CloneScene scene;
    c.prepare(scene.source);
    const auto cloned = clone_project(scene.request());
    ::chmod(scene.source.c_str(), 0755);
    // The source mode is restored before this line because a failing ASSERT returns at once, and
    // the temporary tree must still be deletable then.
    ASSERT_FALSE(cloned) << c.label;
    EXPECT_EQ(cloned.error().text(), c.error) << c.label;
    EXPECT_FALSE(fs::exists(scene.target)) << c.label;
  }
}

}  // namespace
}  // namespace velmora::project_clone

namespace velmora::project_clone {
namespace {

// A copied Build Accelerator record that cannot be rebound to the clone fails the clone, and the
// reserved folder goes with it.
TEST(CloneProjectPrivateHome, UnreboundableBuildAcceleratorRecordFailsTheClone) {
  CloneScene scene;
  // The text is valid JSON but not a usable record, so the failure concerns its content and not
  // its syntax.
  write_file_creating_parents(scene.source / ".idea/settings/config/.velmora-build-accelerator.json", "{\"not\": 1}\n");
  const auto cloned = clone_project(scene.request());
  ASSERT_FALSE(cloned);
  EXPECT_FALSE(fs::exists(scene.target)) << cloned.error().text();
}

}  // namespace
}  // namespace velmora::project_clone
