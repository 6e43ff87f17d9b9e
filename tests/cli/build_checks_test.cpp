// The build and dispatch option checks: the messages and their order.

#include <sys/stat.h>
#include <unistd.h>

#include "cli/build_checks.hpp"
#include "cli/dispatch_checks.hpp"
#include "support/temp_dir.hpp"

namespace velmora::cli {
namespace {

// Pins which option combinations the build and dispatch checks accept and the exact text of each
// refusal. error_text reduces a result to its message or to a fixed ok text, so accepted and
// refused rows fit one table; where the returned value matters, a test compares the result itself.
// Where an input breaks more than one rule, the expected message fixes which rule is applied
// first. The checks work on plain values except for the cancel parent one, which needs real
// directories.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("<ok>") : result.error().text();
}

TEST(BuildChecks, MemoryPreferenceOfTheTask) {
  // Stand in for the stored preference: never has none, stored_true holds true. The option is
  // refused for other tasks even when it is false. Without it clean gives true with nothing
  // stored, whereas build takes the stored value or else false; an option given for build wins
  // over the stored one.
  const auto never = [] { return std::optional<bool>{}; };
  const auto stored_true = [] { return std::optional<bool>{true}; };
  EXPECT_EQ(error_text(resolve_project_build_memory_preference("clean", true, never)),
            "--block-build-on-low-memory is accepted only for --task build");
  EXPECT_EQ(error_text(resolve_project_build_memory_preference("full-clean", false, never)),
            "--block-build-on-low-memory is accepted only for --task build");
  EXPECT_EQ(resolve_project_build_memory_preference("clean", std::nullopt, never), true);
  EXPECT_EQ(resolve_project_build_memory_preference("build", std::nullopt, never), false);
  EXPECT_EQ(resolve_project_build_memory_preference("build", std::nullopt, stored_true), true);
  EXPECT_EQ(resolve_project_build_memory_preference("build", false, stored_true), false);
}

TEST(BuildChecks, PublishedProjectName) {
  // 1024 is the longest length accepted and 1025 the first refused. Both names are plain ASCII, so
  // bytes and characters count the same here.
  const std::string exact(1024, 'n');
  const std::string too_long(1025, 'n');
  const std::string padded = "  My Project \t";
  EXPECT_EQ(validated_native_lifecycle_project_name(&padded), std::string_view("My Project"));
  EXPECT_EQ(validated_native_lifecycle_project_name(&exact), std::string_view(exact));
  const std::string non_latin = "Проект\u00a0один";
  EXPECT_TRUE(validated_native_lifecycle_project_name(&non_latin));
  const std::string invalid_text = "lifecycle notification authority requires a valid published project name";
  const std::string absent_text = "lifecycle notification authority requires the exact published project name";
  // Trimming comes before the checks: the tab at the end of padded disappears, while a tab or
  // U+0085 inside a name is refused as invalid. U+3000 counts as white space too, so blank trims
  // to nothing and gets the same message as a null pointer.
  const std::string tab = "a\tb";
  const std::string nel = "a\u0085b";
  const std::string blank = " \u3000 ";
  EXPECT_EQ(error_text(validated_native_lifecycle_project_name(&too_long)), invalid_text);
  EXPECT_EQ(error_text(validated_native_lifecycle_project_name(&tab)), invalid_text);
  EXPECT_EQ(error_text(validated_native_lifecycle_project_name(&nel)), invalid_text);
  EXPECT_EQ(error_text(validated_native_lifecycle_project_name(&blank)), absent_text);
  EXPECT_EQ(error_text(validated_native_lifecycle_project_name(nullptr)), absent_text);
}

TEST(BuildChecks, OwnerOnlyCancelParent) {
  testing::TempDir dir;
  const auto private_dir = dir / "private";
  // create_directory leaves the mode subject to the umask, so 0700 is set explicitly. The cancel
  // file itself is not created: the check is about its parent.
  std::filesystem::create_directory(private_dir);
  ::chmod(private_dir.c_str(), 0700);
  EXPECT_TRUE(validate_owner_only_project_build_cancel_parent(private_dir / "cancel"));

  const std::string ownership = "the Build cancellation directory `" + private_dir.string() +
                                "` must be owned by the current user and inaccessible to group/other users";
  // One bit for group or others is enough: 0701 grants others just search permission and is
  // refused like 0770.
  for (mode_t mode : {0750, 0701, 0770}) {
    ::chmod(private_dir.c_str(), mode);
    EXPECT_EQ(error_text(validate_owner_only_project_build_cancel_parent(private_dir / "cancel")), ownership);
  }
  ::chmod(private_dir.c_str(), 0700);
  // Giving a directory to another user takes root, so this part is skipped for other users. The
  // mode is 0700 again by now, which leaves the owner as the sole reason for refusal, and the
  // owner is put back for the checks below.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(private_dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_text(validate_owner_only_project_build_cancel_parent(private_dir / "cancel")), ownership);
    ASSERT_EQ(::chown(private_dir.c_str(), 0, 0), 0);
  }

  const auto link = dir / "link";
  // The target would pass, so the refusal shows that the link itself is examined and not followed.
  std::filesystem::create_directory_symlink(private_dir, link);
  EXPECT_EQ(error_text(validate_owner_only_project_build_cancel_parent(link / "cancel")),
            "the private Build cancellation directory `" + link.string() + "` must be a real directory");
  EXPECT_EQ(error_text(validate_owner_only_project_build_cancel_parent("cancel")),
            "the private Build cancellation marker requires an owner-only parent directory");
  EXPECT_EQ(error_text(validate_owner_only_project_build_cancel_parent(dir / "absent" / "cancel")),
            "the private Build cancellation directory `" + (dir / "absent").string() +
                "` is unavailable: No such file or directory (os error 2)");
}

TEST(BuildChecks, LifecycleAuthorityRequestInOrder) {
  const std::string name = "Project";
  const std::string app = "App";
  const std::string blank = "  ";
  const std::string session = "s";
  const std::filesystem::path absolute = "/run/x/cancel";
  const std::filesystem::path relative = "x/cancel";
  // A null pointer or empty pid means the option was not given. The pointers refer to the locals
  // above, which must outlive the table.
  struct Case {
    std::string task;
    bool dry_run;
    const std::string* project;
    const std::string* application;
    const std::filesystem::path* cancel;
    const std::string* session;
    std::optional<std::uint64_t> pid;
    std::string expected;
  };
  // The dry-run row with a blank project name fixes that the real Build rule is applied before the
  // name is looked at. Rows that give an application and a marker without a pid come out as
  // incomplete, yet a null marker beside a session and a pid gets its own message.
  const std::vector<Case> cases = {
      {"clean", true, nullptr, nullptr, nullptr, nullptr, std::nullopt, "<ok>"},
      {"build", false, &name, &app, &absolute, nullptr, std::nullopt, "lifecycle notification authority is incomplete"},
      {"build", false, nullptr, &app, &absolute, &session, std::nullopt,
       "lifecycle notification authority is incomplete"},
      {"clean", false, &name, &app, &absolute, &session, 7,
       "lifecycle notification authority is available only for a real Build admitted by the signed native app"},
      {"build", true, &blank, &app, &absolute, &session, 7,
       "lifecycle notification authority is available only for a real Build admitted by the signed native app"},
      {"build", false, &blank, &app, &absolute, &session, 7,
       "lifecycle notification authority requires the exact published project name"},
      {"build", false, &name, &blank, &absolute, &session, 7,
       "lifecycle notification authority requires the exact selected Application"},
      {"build", false, &name, &app, nullptr, &session, 7,
       "lifecycle notification authority requires a private Build cancellation marker"},
      {"build", false, &name, &app, &relative, &session, 7,
       "lifecycle notification authority requires an absolute private Build cancellation marker"},
      {"build", false, &name, &app, &absolute, &session, 7, "<ok>"},
  };
  for (const auto& c : cases) {
    auto result = validate_project_build_lifecycle_authority_request(c.task, c.dry_run, c.project, c.application,
                                                                     c.cancel, c.session, c.pid);
    EXPECT_EQ(error_text(result), c.expected);
  }
  // The table's ok text hides the boolean: false means no authority was asked for, true that a
  // complete one was accepted.
  EXPECT_EQ(validate_project_build_lifecycle_authority_request("build", false, nullptr, nullptr, nullptr, nullptr,
                                                               std::nullopt),
            false);
  EXPECT_EQ(validate_project_build_lifecycle_authority_request("build", false, &name, &app, &absolute, &session, 7),
            true);
}

TEST(DispatchChecks, CancelFileOwnerAndStructuredDelete) {
  const std::filesystem::path absolute = "/run/cancel";
  const std::filesystem::path relative = "cancel";
  using Owner = DispatchCancelFileOwner;
  // Going by the refusals below, the three flags are text dispatch, dry run and signed authority,
  // in that order. An absolute path is demanded for a Start, while delete-project accepts a
  // relative one. Without a cancel file the owner is none.
  EXPECT_EQ(select_dispatch_cancel_file_owner("stop-ide", false, false, false, nullptr), Owner::none);
  EXPECT_EQ(error_text(select_dispatch_cancel_file_owner("delete-project", true, false, false, &absolute)),
            "--cancel-file is not available for text dispatch");
  EXPECT_EQ(error_text(select_dispatch_cancel_file_owner(std::nullopt, false, false, false, &absolute)),
            "--cancel-file is available only for named delete-project or a signed real Start/Restart");
  EXPECT_EQ(error_text(select_dispatch_cancel_file_owner("start-server", false, true, true, &absolute)),
            "--cancel-file is available only for a real Start or Restart");
  EXPECT_EQ(error_text(select_dispatch_cancel_file_owner("restart-server", false, false, false, &absolute)),
            "--cancel-file for Start or Restart requires signed native lifecycle authority");
  EXPECT_EQ(error_text(select_dispatch_cancel_file_owner("start-server", false, false, true, &relative)),
            "the Start/Restart Build cancellation marker must be an absolute path");
  EXPECT_EQ(select_dispatch_cancel_file_owner("start-server", false, false, true, &absolute),
            Owner::signed_start_restart);
  EXPECT_EQ(select_dispatch_cancel_file_owner("delete-project", false, false, false, &relative), Owner::project_delete);
  EXPECT_EQ(error_text(select_dispatch_cancel_file_owner("stop-server", false, false, false, &absolute)),
            "--cancel-file is available only for named delete-project or a signed real Start/Restart");

  // The flags here are text dispatch and the two JSON options. Without JSON, a command that is not
  // a named delete-project gives false; with a JSON option it is an error.
  EXPECT_EQ(select_structured_project_delete_dispatch("delete-project", false, false, false), true);
  EXPECT_EQ(select_structured_project_delete_dispatch("delete-project", true, false, false), false);
  EXPECT_EQ(select_structured_project_delete_dispatch("stop-ide", false, false, false), false);
  EXPECT_EQ(error_text(select_structured_project_delete_dispatch("stop-ide", false, true, false)),
            "--progress-json and --result-json are only valid for named dispatch delete-project");
  EXPECT_EQ(error_text(select_structured_project_delete_dispatch("delete-project", true, false, true)),
            "--progress-json and --result-json are only valid for named dispatch delete-project");
}

}  // namespace
}  // namespace velmora::cli
