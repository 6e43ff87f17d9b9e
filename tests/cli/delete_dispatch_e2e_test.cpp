// `dispatch delete-project` through the built binary on real temporary trees: the progress lines
// and the result record, the dry run, the confirmation, links in the bound chain, the cancel
// marker and the Build Accelerator lock files the project leaves in the account's home.

#include <sys/file.h>
#include <sys/stat.h>

#include <dirent.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <sstream>
#include <thread>

#include "build_accelerator/context.hpp"
#include "engine_run.hpp"
#include "support/fake_java.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Sets up a real project tree, runs the engine's deletion on it and compares three things: the
// JSON record on stdout, the progress lines on stderr and what is left on disk. Each test builds
// its own tree and gets its arguments from dispatch(), while small helpers reduce the progress
// output to phases and key lists. Deletion shows up as a quarantine directory next to the project
// root, and both the clean-up checks and the cancelling thread look for it there. The later tests
// add a second actor, either a thread that interrupts the run or a held file lock.
struct Project {
  testing::TempDir dir;
  // Members initialise in declaration order, so dir must come before base and base before root.
  // The path is canonical because the tests compare engine messages with root.string() literally.
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "pc";

  Project() {
    fs::create_directories(root / "modules/configuration/config");
    testing::write_file(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    // A fixed number of files keeps the expected entry total exact; a change here also changes the
    // 26 asserted below.
    for (int i = 0; i < 20; ++i)
      testing::write_file(root / ("modules/configuration/config/f" + std::to_string(i)), "x");
    fs::create_directory(base / "outside");
    testing::write_file(base / "outside/keep", "keep");
    // The link sits inside the project but its target lies beside it, so a deletion that followed
    // links would destroy outside/keep.
    fs::create_directory_symlink(base / "outside", root / "link-out");
  }

  // Puts the fixed arguments first and the test's own after them. Both JSON outputs are always
  // requested, since the tests parse stdout and stderr.
  Args dispatch(Args more) const {
    Args args = {"dispatch", "delete-project", "--project-root", root.string(), "--progress-json", "--result-json"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Lists leftovers by name prefix directly under base, the parent of the project root. It does
  // not descend, so a quarantine placed elsewhere would go unnoticed.
  std::vector<fs::path> quarantines() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(base)) {
      if (entry.path().filename().string().starts_with(".velmora-delete-")) found.push_back(entry.path());
    }
    return found;
  }
};

std::vector<nlohmann::ordered_json> progress_lines(const std::string& err) {
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a plain text line on stderr becomes a discarded value and is
    // skipped instead of failing the test.
    auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.value("schema_version", "") == "project_delete_progress.v1") {
      lines.push_back(std::move(parsed));
    }
  }
  return lines;
}

// Collapses runs of equal phases, since one phase may report many times: planning, deleting,
// deleting, completed becomes planning, deleting, completed. A phase that came back later would be
// listed again, so the order is checked too.
std::vector<std::string> phases(const std::vector<nlohmann::ordered_json>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (out.empty() || out.back() != line["phase"]) out.push_back(line["phase"]);
  }
  return out;
}

// ordered_json keeps the keys as they were written, so comparing this list checks their order as
// well as their presence.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

TEST(DeleteDispatch, ADryRunCountsAndChangesNothing) {
  const Project project;
  const auto run = testing::run_engine(project.dispatch({"--dry-run"}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto record = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(keys(record),
            (std::vector<std::string>{"schema_version", "dry_run", "cancelled", "project_removed", "cleanup_complete",
                                      "server_stop_attempted", "project_root", "message"}));
  EXPECT_EQ(record["dry_run"], true);
  EXPECT_EQ(record["project_removed"], false);
  EXPECT_EQ(record["cleanup_complete"], true);
  EXPECT_EQ(record["server_stop_attempted"], false);  // no Application was named
  EXPECT_EQ(record["message"], "Dry run: would delete project " + project.root.string());
  const auto lines = progress_lines(run.err);
  // The phases stop after preflight: nothing is prepared, committed or deleted in a dry run.
  EXPECT_EQ(phases(lines),
            (std::vector<std::string>{"planning", "stopping_server", "waiting_for_server", "preflight", "completed"}));
  // root, modules, configuration, product.properties, config and its 20 files, the link
  EXPECT_EQ(lines.back()["total_entries"], 26);
  EXPECT_EQ(lines.back()["percent"], 100);
  EXPECT_EQ(keys(lines.back()), (std::vector<std::string>{"schema_version", "phase", "message", "cancellable",
                                                          "current_entries", "total_entries", "percent"}));
  EXPECT_TRUE(fs::exists(project.root / "modules/configuration/product.properties"));
}

TEST(DeleteDispatch, ARealRunNeedsTheConfirmationThenRemovesTheProjectButNotWhatLinksLeadTo) {
  const Project project;
  const auto unconfirmed = testing::run_engine(project.dispatch({}));
  EXPECT_EQ(unconfirmed.exit_status, 1);
  // Only the end of stderr is compared, because progress lines may come before the error message.
  EXPECT_TRUE(
      unconfirmed.err.ends_with("project deletion requires --confirm-project-delete " + project.root.string() + "\n"))
      << unconfirmed.err;
  // The parent directory exists but is not the project, so this reaches the mismatch message and
  // not the one for a missing confirmation.
  const auto wrong = testing::run_engine(project.dispatch({"--confirm-project-delete", project.base.string()}));
  EXPECT_TRUE(wrong.err.ends_with("project deletion confirmation does not match " + project.root.string() + "\n"));
  EXPECT_TRUE(fs::exists(project.root));

  // The alias is a different spelling of the same directory. Accepting it shows that the
  // confirmation is compared after links are resolved, and the final message still names the real
  // root.
  fs::create_directory_symlink(project.root, project.base / "alias");
  const auto run =
      testing::run_engine(project.dispatch({"--confirm-project-delete", (project.base / "alias").string()}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto record = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(record["project_removed"], true);
  EXPECT_EQ(record["cleanup_complete"], true);
  EXPECT_EQ(record["cancelled"], false);
  EXPECT_EQ(record["message"], "Deleted project " + project.root.string());
  const auto lines = progress_lines(run.err);
  EXPECT_EQ(phases(lines), (std::vector<std::string>{"planning", "stopping_server", "waiting_for_server", "preflight",
                                                     "preparing_commit", "committing", "deleting", "completed"}));
  // Matches the total the dry run reports for the same tree. The link counts as one entry and the
  // file behind it is not counted.
  EXPECT_EQ(lines.back()["current_entries"], 26);
  EXPECT_FALSE(fs::exists(project.root));
  EXPECT_TRUE(project.quarantines().empty());
  EXPECT_EQ(testing::read_file(project.base / "outside/keep"), "keep");
}

TEST(DeleteDispatch, AMarkerBeforeTheRequestCancelsAndALinkInTheChainRefuses) {
  const Project project;
  // The marker is written before the engine starts, so cancellation is seen during planning,
  // before anything has moved. Its mere existence is enough, as the file is empty.
  testing::write_file(project.base / "cancel", "");
  const auto run = testing::run_engine(project.dispatch(
      {"--confirm-project-delete", project.root.string(), "--cancel-file", (project.base / "cancel").string()}));
  // Cancelling is a normal outcome with exit status 0 and a record; the refusal further down exits
  // with 1.
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto record = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(record["cancelled"], true);
  EXPECT_EQ(record["project_removed"], false);
  EXPECT_EQ(record["message"], "Project deletion cancelled; the project was not removed");
  EXPECT_EQ(phases(progress_lines(run.err)), (std::vector<std::string>{"planning", "cancelled"}));
  EXPECT_TRUE(fs::exists(project.root / "modules"));

  // `modules` through a link passes the path check, not the descriptor chain.
  fs::rename(project.root / "modules", project.base / "real-modules");
  // The directory now lives outside the root and only a link takes its place. The run must fail,
  // leave the real directory untouched and create no quarantine.
  fs::create_directory_symlink(project.base / "real-modules", project.root / "modules");
  const auto linked = testing::run_engine(project.dispatch({"--confirm-project-delete", project.root.string()}));
  EXPECT_EQ(linked.exit_status, 1);
  EXPECT_TRUE(linked.err.ends_with("bound project deletion target is missing a safe modules directory\n"))
      << linked.err;
  EXPECT_TRUE(fs::exists(project.base / "real-modules/configuration/product.properties"));
  EXPECT_TRUE(project.quarantines().empty());
}

// The engine running `delete-project` for `root`, found through /proc.
pid_t engine_deleting(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only entries whose names are all digits are processes; the rest of /proc is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    // A process can end between the listing and the open, so a failure here just moves on to the
    // next one.
    if (fd < 0) continue;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) cmdline.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // Arguments in cmdline are separated by NUL bytes. Wrapping the root in them matches it only
    // as a whole argument, so a longer path that merely starts with the root, such as
    // root/modules, does not count.
    if (cmdline.find("delete-project") != std::string::npos &&
        cmdline.find(std::string(1, '\0') + root.string() + std::string(1, '\0')) != std::string::npos) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  // Zero means not found. Callers must test for it, because kill with pid 0 would signal the
  // caller's own process group.
  return 0;
}

TEST(DeleteDispatch, AMarkerOrSigtermDuringTheCleanupLeavesTheQuarantineAndSaysWhere) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "marker");
    const Project project;
    // Enough entries that the clean-up is still running when the quarantine is seen.
    for (int d = 0; d < 200; ++d) {
      // Makes 200 directories of 100 files, 20,000 files in all.
      const fs::path directory = project.root / "modules/configuration/gen" / std::to_string(d);
      fs::create_directories(directory);
      for (int f = 0; f < 100; ++f) testing::write_file(directory / std::to_string(f), "x");
    }
    const fs::path marker = project.base / "cancel";
    // Lets the watching thread stop even when the engine ends without a quarantine ever being
    // seen; otherwise join would wait forever.
    std::atomic<bool> done{false};
    // Polls for the quarantine, which marks the point where the project has left its root but its
    // files still exist. Only then does it send the signal or write the marker, so the
    // interruption lands in the clean-up and not in planning.
    std::thread canceller([&] {
      while (!done && project.quarantines().empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (done) return;
      if (by_signal) {
        if (const pid_t engine = engine_deleting(project.root)) ::kill(engine, SIGTERM);
      } else {
        testing::write_file(marker, "");
      }
    });
    Args more = {"--confirm-project-delete", project.root.string()};
    if (!by_signal) more.insert(more.end(), {"--cancel-file", marker.string()});
    const auto run = testing::run_engine(project.dispatch(more));
    done = true;
    // The join comes before the first ASSERT, since a failing ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process.
    canceller.join();
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const auto record = nlohmann::ordered_json::parse(run.out);
    const auto quarantines = project.quarantines();
    ASSERT_EQ(quarantines.size(), 1u) << run.out;
    EXPECT_EQ(record["cancelled"], true);
    // Removal and clean-up are reported separately: the root is gone, so the project counts as
    // removed even though its files remain in quarantine.
    EXPECT_EQ(record["project_removed"], true);
    EXPECT_EQ(record["cleanup_complete"], false);
    EXPECT_EQ(record["message"],
              "Project removed; cleanup stopped. Remaining files were retained in deletion quarantine at " +
                  quarantines.front().string());
    const auto lines = progress_lines(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["phase"], "cancelled");
    EXPECT_EQ(lines.back()["cancellable"], false);
    EXPECT_FALSE(fs::exists(project.root));
  }
}

// The account home is the account database's, so the run gets a private one (root only).
TEST(DeleteDispatch, TheDeletedProjectsFreeLockFilesGoAndOtherLocksStay) {
  // Outside the private home the test only starts itself again and returns; the checks below run
  // in that second run.
  if (!testing::inside_private_account_home()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a private account home";
    testing::rerun_with_private_account_home();
    return;
  }
  const Project deleted, kept;
  // Taken from the account database and not from HOME, so setting the variable would not redirect
  // it.
  const fs::path locks = fs::path(::getpwuid(::geteuid())->pw_dir) / ".velmora/velmora-build-accelerator-locks";
  fs::create_directories(locks);
  fs::permissions(locks.parent_path(), fs::perms::owner_all);
  fs::permissions(locks, fs::perms::owner_all);
  // Creates a lock file named after the project's resolved id, such as "<id>.operation.lock", and
  // returns it still open. The caller owns the descriptor and decides whether to close it or keep
  // it.
  const auto lock_file = [&](const Project& project, const std::string& name) {
    const auto context = build_accelerator::resolve_context(project.root);
    EXPECT_TRUE(context) << context.error().text();
    const fs::path file = locks / (context->project_id + "." + name);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    return std::pair{file, fd};
  };
  const auto [free_lock, free_fd] = lock_file(deleted, "lock");
  // Belongs to the same project as the free lock, so the only difference between them is that this
  // one is held during the run. An flock belongs to the open file, so the engine's own open of the
  // same path conflicts with it.
  const auto [held_lock, held_fd] = lock_file(deleted, "operation.lock");
  const auto [other_lock, other_fd] = lock_file(kept, "lock");
  ::close(free_fd);
  ::close(other_fd);
  // Another run still inside an operation of the project keeps its lock.
  ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);

  const auto run = testing::run_engine(deleted.dispatch({"--confirm-project-delete", deleted.root.string()}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["project_removed"], true);
  EXPECT_FALSE(fs::exists(free_lock));
  EXPECT_TRUE(fs::exists(held_lock));
  // This lock is free as well, but its name carries the other project's id, so being unlocked is
  // not enough for removal.
  EXPECT_TRUE(fs::exists(other_lock));
  ::close(held_fd);
}

}  // namespace
}  // namespace velmora::cli
