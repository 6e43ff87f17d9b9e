// Guarded compare-replace by exchange on bound project entries: refusals before the commit, the
// kept mode, the three exchange-back outcomes, and the exact rename to a staging name and back.

#include "theme/minimal_exchange.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

// Drives the bound compare-replace, its exchange-back and the exact rename against real files,
// then reads back which bytes ended under which name. Each test starts from a fresh file holding
// "old\n", binds it and acts through that binding. The harder cases pass a hook that alters the
// directory right after the exchange, so the code under test has to sort out entries it did not
// put there. Refusals are compared as text, with a success turned into "(ok)" so that an
// unexpected one shows up as a readable mismatch.
std::string exchange_error(const auto& result) { return result ? std::string("(ok)") : result.error().text(); }

class ThemeExchange : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  // Members initialise in declaration order, so dir must stay above root and root above file.
  // canonical() needs an existing path, which is why "project" is appended after the call: SetUp
  // creates it later.
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path file = root / "sass/customer.scss";

  void SetUp() override {
    ::umask(022);
    write_file_creating_parents(file, "old\n", 0640);
    // A creation mode passes through the umask, though 0640 under 022 stays 0640. Setting it
    // explicitly makes the starting mode certain for the check after the replace.
    fs::permissions(file, fs::perms(0640));
  }
  // The bind result is dereferenced unchecked, so the file must already exist when a test calls
  // this.
  UnixBoundTarget bound() const { return *UnixBoundTarget::bind_with_project_permissions(root, file, true); }
  // Iteration order is unspecified, hence the sort. Dot files are listed too, so a temporary entry
  // left behind makes the comparisons with a lone customer.scss fail.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ThemeExchange, CompareReplaceKeepsModeAndRefusesEdits) {
  const UnixBoundTarget target = bound();
  ASSERT_TRUE(atomic_compare_replace_bound(target, "old\n", "new\n", "testing"));
  EXPECT_EQ(read_file(file), "new\n");
  // The exchange installs a different file, so the mode has to be carried over. A file created
  // with 0666 under umask 022 would show 0644 here.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
  EXPECT_EQ(entries(), std::vector<std::string>{"customer.scss"});

  // The same binding is used again although another file now holds the name. What fails is the
  // content check: the disk has "new\n" and the caller expects "old\n".
  EXPECT_EQ(exchange_error(atomic_compare_replace_bound(target, "old\n", "x\n", "testing")),
            fmt::format("refusing to replace `{}` while testing: it changed after inspection", file.string()));
  EXPECT_EQ(read_file(file), "new\n");
  // Repeating a rollback that finds the pre-image writes nothing and still succeeds at the caller's level.
  ASSERT_TRUE(atomic_compare_replace_bound_for_rollback(target, "new\n", "old\n", "rolling back"));
  EXPECT_EQ(read_file(file), "old\n");
}

TEST_F(ThemeExchange, ExchangeBackOutcomes) {
  const UnixBoundTarget target = bound();
  // A foreign save lands under the target name right after the exchange: our bytes are taken back
  // out, the pre-image is restored and the foreign file stays under the temporary name.
  const auto foreign = [&](const UnixBoundTarget&, std::string_view) {
    // Removing first makes the foreign file a new directory entry instead of a write into the one
    // just installed.
    fs::remove(file);
    write_file(file, "foreign\n", 0640);
  };
  // After the exchange the target holds "new" and the temporary name "old"; the hook turns the
  // target into "foreign". Exchanging back leaves "old" under the target and "foreign" under the
  // temporary name.
  const std::string outcome2 = exchange_error(atomic_compare_replace_bound(target, "old\n", "new\n", "testing", foreign));
  EXPECT_NE(outcome2.find("; the pre-exchange source was atomically restored through the bound parent directory; the "
                          "displaced untrusted entry was retained under the bound temporary name"),
            std::string::npos)
      << outcome2;
  EXPECT_EQ(read_file(file), "old\n");
  std::vector<std::string> names = entries();
  // An assertion that stops the test, because names[0] is read and later removed.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(read_file(file.parent_path() / names[0]), "foreign\n");  // the temporary name sorts first
  // Clears the retained entry so that the next case starts with customer.scss alone; its final
  // listing depends on this.
  fs::remove(file.parent_path() / names[0]);

  // The pre-image under the temporary name is replaced: our replacement is removed, the unproven
  // entry goes back under the target name.
  const auto swapped_pre = [&](const UnixBoundTarget&, std::string_view temporary) {
    const fs::path path = file.parent_path() / std::string(temporary);
    fs::remove(path);
    write_file(path, "other\n", 0640);
  };
  // Here the target holds "new" while the temporary entry went from "old" to "other". The exchange
  // back puts "other" under the target and "new" is deleted, so "old" no longer exists anywhere.
  const std::string outcome3 = exchange_error(atomic_compare_replace_bound(target, "old\n", "new\n", "testing", swapped_pre));
  EXPECT_NE(outcome3.find("; the app-owned replacement was removed through the bound parent directory, but the "
                          "previous target entry could not be proven and restored"),
            std::string::npos)
      << outcome3;
  EXPECT_EQ(read_file(file), "other\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"customer.scss"});

  // Our replacement loses a byte after the exchange (a proof failure with both entries known):
  // the pre-image comes back and ours is removed.
  write_file(file, "old\n", 0640);
  const UnixBoundTarget again = bound();
  // Both names now hold files that were never recorded, so neither direction of an exchange can be
  // proven right.
  const auto both_changed = [&](const UnixBoundTarget&, std::string_view temporary) {
    fs::remove(file);
    write_file(file, "third\n", 0640);
    const fs::path path = file.parent_path() / std::string(temporary);
    fs::remove(path);
    write_file(path, "fourth\n", 0640);
  };
  // With "third" under the target and "fourth" under the temporary name, the rollback declines to
  // move anything and the target keeps "third".
  const std::string refused = exchange_error(atomic_compare_replace_bound(again, "old\n", "new\n", "testing", both_changed));
  EXPECT_NE(refused.find("refusing unsafe post-exchange rollback (neither exchanged entry still matches an app-recorded "
                         "identity and contents)"),
            std::string::npos)
      << refused;
  EXPECT_EQ(read_file(file), "third\n");
}

TEST_F(ThemeExchange, ExchangeBackWithBothEntriesKnownRestoresThePreImage) {
  const UnixBoundTarget target = bound();
  write_file(file.parent_path() / ".tmp", "new\n", 0640);
  // Both identities must be taken before the exchange: afterwards customer.scss names the
  // replacement and .tmp the pre-image.
  const TargetIdentity pre = *target.entry_identity("customer.scss");
  const TargetIdentity ours = *target.entry_identity(".tmp");
  ASSERT_TRUE(platform::rename_in_directory(target.parent_descriptor(), ".tmp", "customer.scss",
                                            platform::RenameMode::exchange));
  // Called directly, without the replace around it. The recorded identities and contents both
  // match, so "old" returns to the target and the entry holding "new" is deleted.
  EXPECT_EQ(*rollback_bound_exchange(target, ".tmp", ours, pre, "new\n", "old\n"), ExchangeBackOutcome::restored);
  EXPECT_EQ(read_file(file), "old\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"customer.scss"});
}

TEST_F(ThemeExchange, ExactRenameAndRestore) {
  const UnixBoundTarget target = bound();
  write_file(file.parent_path() / "helper.ts", "exact\n", 0644);
  ASSERT_TRUE(rename_bound_exact(target, "helper.ts", ".helper.staged", "exact\n", "staging", true));
  EXPECT_FALSE(fs::exists(file.parent_path() / "helper.ts"));
  EXPECT_EQ(read_file(file.parent_path() / ".helper.staged"), "exact\n");
  write_file(file.parent_path() / "helper.ts", "new one\n", 0644);
  // The contents match this time, so the occupied staging name is the sole reason to refuse. Going
  // ahead would overwrite the "exact\n" bytes staged earlier.
  EXPECT_EQ(exchange_error(rename_bound_exact(target, "helper.ts", ".helper.staged", "new one\n", "staging", true)),
            fmt::format("refusing to rename `{}` while staging: the fixed staging entry already exists",
                        (file.parent_path() / "helper.ts").string()));
  // Both names are taken, and restoring would destroy the newer helper.ts. Once that is removed,
  // the same call succeeds.
  EXPECT_EQ(exchange_error(restore_moved_bound_entry(target, ".helper.staged", "helper.ts", "restoring")),
            "the active entry reappeared while recovering restoring; both names were preserved");
  fs::remove(file.parent_path() / "helper.ts");
  ASSERT_TRUE(restore_moved_bound_entry(target, ".helper.staged", "helper.ts", "restoring"));
  EXPECT_EQ(read_file(file.parent_path() / "helper.ts"), "exact\n");
  // The restore freed the staging name, so this refusal comes from the contents alone: "exact\n"
  // on disk against the expected "edited\n".
  EXPECT_EQ(exchange_error(rename_bound_exact(target, "helper.ts", ".helper.staged", "edited\n", "staging", false)),
            fmt::format("refusing to rename `{}` while staging: it changed after inspection",
                        (file.parent_path() / "helper.ts").string()));
}

}  // namespace
}  // namespace velmora::theme::minimal
