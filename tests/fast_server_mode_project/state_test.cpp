/*
 * Drives the restoration state and the project lock against real files in a temporary directory. A
 * Project lays out a root with its product.properties, its context() resolves the state and lock
 * paths, and the tests pass that context on to the load, persist, remove and lock calls. States
 * are built by state_with, serialized, written and loaded again, and shape() turns what came back
 * into one string to compare. Most refusals are checked by their full text, so rewording a message
 * breaks these tests. Modes are part of the contract too: directories 0700, state and lock files
 * 0600.
 */
#include "fast_server_mode_project/state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "digest/sha256.hpp"
#include "fast_server_mode_project/project_lock.hpp"
#include "fast_server_mode_project/state_directory.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::fast_server_mode_project {
namespace state_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::write_file_creating_parents;

// The one file that state_with records, and so the path named in the provenance errors below.
constexpr std::string_view kConfig = "modules/configuration/config/config.xml";

// Member order matters: base is built from tmp, and root and states from base. The base is
// canonical so that paths compare equal even where the temporary directory is reached through a
// symlink. The states directory is not created here, so the calls under test have to cope with its
// absence.
struct Project {
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path root = base / "project";
  fs::path states = base / "states";

  // The default text packs several parsing rules into one file: the commented-out BillingCenter
  // line does not count, spaces around the equals sign are dropped, case is ignored, the tail from
  // the semicolon is cut, and the first product.name wins over the later Other.
  explicit Project(std::string product = "policycenter ; the product") {
    write_file_creating_parents(root / "modules/configuration/product.properties",
                                "# product.name=BillingCenter\nproduct.name = " + product + "\nproduct.name=Other\n");
  }
  // An omitted argument means the fixture's own states directory, never the environment. Tests of
  // the environment lookup therefore call ProjectContext::create directly with nullopt.
  Result<ProjectContext> context(std::optional<fs::path> states_dir = std::nullopt) const {
    return ProjectContext::create(root, states_dir ? states_dir : std::optional(states));
  }
};

// Builds a record that loads as valid: hash and base64 come from the same original bytes, and the
// root is the context's own. Fields not set here keep their defaults, so each test can spoil
// exactly one thing.
ProjectState state_with(const ProjectContext& context, std::string original) {
  ProjectState state;
  state.project_root = context.project_root.string();
  FileProvenance file;
  file.original_present = true;
  file.original_sha256 = digest::sha256_hex(original);
  file.original_base64 = text::base64_encode(original);
  file.managed_sha256 = digest::sha256_hex("managed");
  state.files[std::string(kConfig)] = file;
  return state;
}

// The order of the checks carries the meaning. A parsed state wins; bytes without a state mean the
// file was read but rejected; a message alone means it could not be read; nothing at all means
// there is no file.
std::string shape(const StateLoad& load) {
  if (load.state) return "trusted";
  if (load.bytes) return "invalid: " + load.message.value_or("");
  if (load.message) return "unreadable: " + *load.message;
  return "none";
}

TEST(FastServerModeState, ContextBindsTheCanonicalRootAndChecksTheProduct) {
  const Project project;
  fs::create_directory_symlink(project.root, project.base / "link");
  const auto context = project.context().value();
  EXPECT_EQ(context.project_root, project.root);
  EXPECT_EQ(context.state_path, project.states / (project_id(project.root) + ".json"));
  EXPECT_EQ(context.lock_path, project.states / (project_id(project.root) + ".lock"));
  EXPECT_EQ(project_id(project.root), digest::sha256_hex(project.root.string()));
  // A trailing slash must not yield a second identity for the same project, or its saved state
  // would not be found again.
  EXPECT_EQ(ProjectContext::create(project.root.string() + "/", project.states)->state_path, context.state_path);
  EXPECT_EQ(ProjectContext::create(project.base / "link", project.states).error().text(),
            "Fast Server Mode requires a non-symlink project directory: `" + (project.base / "link").string() + "`");

  // PolicyCenterX shows that the whole name has to match, not just its beginning.
  for (const char* product : {"PolicyCenterX", "BillingCenter"}) {
    const Project other(product);
    EXPECT_EQ(other.context().error().text(),
              "Fast Server Mode project optimizations support PolicyCenter only: `" + other.root.string() + "`");
  }
  const Project oversized;
  // The first line takes 26 bytes with its newline, so the padding brings the file to exactly
  // 262,144 bytes, which is still accepted. The second write is one byte longer and is refused.
  write_file(oversized.root / "modules/configuration/product.properties",
             "product.name=PolicyCenter\n" + std::string(262'144 - 26, '#'));
  EXPECT_TRUE(oversized.context());
  write_file(oversized.root / "modules/configuration/product.properties",
             "product.name=PolicyCenter\n" + std::string(262'144 - 25, '#'));
  EXPECT_FALSE(oversized.context());
}

TEST(FastServerModeState, StateDirectoryRules) {
  const Project project;
  for (const char* bad : {"relative", "/", "", "/a/../b"}) {
    EXPECT_EQ(
        project.context(fs::path(bad)).error().text(),
        std::string("Fast Server Mode state directory must be a normalized absolute, non-root path: `") + bad + "`");
  }
  {
    const testing::ScopedEnv env("VELMORA_FAST_SERVER_MODE_STATE_DIR", "relative/states");
    EXPECT_FALSE(ProjectContext::create(project.root, std::nullopt));
  }
  {
    // With neither an argument nor the variable, the directory is derived from HOME, so removing
    // both leaves nothing to resolve.
    const testing::ScopedEnv env("VELMORA_FAST_SERVER_MODE_STATE_DIR", std::nullopt);
    const testing::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(ProjectContext::create(project.root, std::nullopt).error().text(),
              "HOME is unavailable; Fast Server Mode restoration state cannot be resolved");
  }
  // A missing directory is valid; an open ancestor (0777, not sticky) is not; a sticky one is.
  const fs::path open = project.base / "open";
  // The mode is set by a separate chmod because the umask would otherwise strip write bits from
  // the new directory.
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  EXPECT_EQ(
      project.context(open / "states").error().text(),
      "Fast Server Mode state directory has a writable non-sticky ancestor: `" + (open / "states").string() + "`");
  // Creation applies the same ancestor rule as the context, and a refusal leaves no partial
  // directory behind.
  EXPECT_FALSE(create_private_state_directory(open / "states"));
  EXPECT_FALSE(fs::exists(open / "states"));
  ::chmod(open.c_str(), 01777);
  EXPECT_TRUE(project.context(open / "states"));
  EXPECT_TRUE(create_private_state_directory(open / "states/deeper"));
  struct stat st {};
  ASSERT_EQ(::stat((open / "states/deeper").c_str(), &st), 0);
  // The 07777 mask also covers the setuid, setgid and sticky bits, so the new directory must have
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  ::chmod((open / "states/deeper").c_str(), 0755);
  EXPECT_EQ(project.context(open / "states/deeper").error().text(),
            "Fast Server Mode state directory must be current-user-owned with mode 0700: `" +
                (open / "states/deeper").string() + "`");
  // The link leads to a directory that was accepted above, so it is the symlink component itself
  // that causes the refusal.
  fs::create_directory_symlink(open / "states", project.base / "states-link");
  EXPECT_EQ(create_private_state_directory(project.base / "states-link/x").error().text(),
            "Fast Server Mode path contains a symlink or non-directory component: `" +
                (project.base / "states-link/x").string() + "`");
}

TEST(FastServerModeState, WritesReadsAndRemovesAPrivateState) {
  const Project project;
  const auto context = project.context().value();
  EXPECT_EQ(shape(load_state(context)), "none");
  const auto bytes = serialize_state(state_with(context, "<config/>")).value();
  // This state has no recognized digests: the plain list is still written as an empty array, while
  // the semantic key is left out altogether.
  EXPECT_NE(bytes.find("\"recognized_managed_sha256\": []"), std::string::npos);
  EXPECT_EQ(bytes.find("recognized_managed_semantic_sha256"), std::string::npos);
  EXPECT_TRUE(bytes.ends_with("}\n"));
  // The nullopt is the expected current content, meaning no file may exist yet. The call also has
  // to create the missing states directory.
  ASSERT_TRUE(persist_state_if_unchanged(context, std::nullopt, bytes));
  const auto load = load_state(context);
  ASSERT_EQ(shape(load), "trusted");
  EXPECT_EQ(*load.state, state_with(context, "<config/>"));
  EXPECT_EQ(load.bytes, bytes);
  // The same call now fails although the bytes on disk are identical, because the expectation was
  // that no file exists.
  EXPECT_EQ(persist_state_if_unchanged(context, std::nullopt, bytes).error().text(),
            "`" + context.state_path.string() +
                "` changed before recording Fast Server Mode restoration provenance; it was preserved");
  ::chmod(context.state_path.c_str(), 0644);
  // A wrong mode stops the load before any bytes are handed out, hence "unreadable" and not
  // "invalid".
  EXPECT_EQ(shape(load_state(context)),
            "unreadable: Fast Server Mode restoration state could not be read; project bytes were preserved: Fast "
            "Server Mode restoration state must be a current-user-owned regular file with one link and mode 0600: `" +
                context.state_path.string() + "`");
  ::chmod(context.state_path.c_str(), 0600);
  ASSERT_TRUE(remove_state_if_unchanged(context, bytes));
  EXPECT_FALSE(fs::exists(context.state_path));
  // Expecting no file and finding none counts as success, so removal can be repeated.
  EXPECT_TRUE(remove_state_if_unchanged(context, std::nullopt));
  EXPECT_TRUE(restore_state_bytes(context, std::nullopt, bytes));
  EXPECT_EQ(read_file(context.state_path), bytes);
}

TEST(FastServerModeState, UntrustedRecordsKeepTheirBytes) {
  const Project project;
  const auto context = project.context().value();
  // Stores either the changed state or, when raw is given, those exact bytes, then returns the
  // shape of the load. The old file is removed first because persisting with nullopt requires that
  // none exists. Persisting does not validate content, which is what lets bad records reach
  // load_state; each one must come back byte for byte.
  const auto invalid = [&](const std::function<void(ProjectState&)>& change, std::string raw = "") {
    auto state = state_with(context, "<config/>");
    change(state);
    std::string bytes = raw.empty() ? serialize_state(state).value() : raw;
    fs::remove(context.state_path);
    EXPECT_TRUE(persist_state_if_unchanged(context, std::nullopt, bytes));
    const auto load = load_state(context);
    EXPECT_EQ(load.bytes, bytes);
    return shape(load);
  };
  const std::string prefix = "invalid: Fast Server Mode restoration state is invalid; project bytes were preserved: ";
  EXPECT_EQ(invalid([](ProjectState& s) { s.project_root = "/elsewhere"; }),
            prefix + "state schema, recipe, or canonical project binding does not match");
  const std::string search = "modules/configuration/config/plugin/registry/AccountSearchPlugin.gwp";
  EXPECT_EQ(invalid([&](ProjectState& s) { s.files[search] = s.files.begin()->second; }), "trusted");
  // The set of permitted files depends on the recipe revision: the search plugin path passes under
  // the default revision just above but not under v5. The error names the file, so v5 itself got
  // past the binding check.
  EXPECT_EQ(invalid([&](ProjectState& s) {
              s.recipe_revision = "policycenter_common.v5";
              s.files[search] = s.files.begin()->second;
            }),
            prefix + "invalid restoration provenance for `" + search + "`");
  // Eight recognized digests are the limit and a ninth is refused. Repeated digests are accepted,
  // as all eight are the same here.
  EXPECT_EQ(invalid([](ProjectState& s) {
              s.files.begin()->second.recognized_managed_sha256.assign(8, std::string(64, 'a'));
            }),
            "trusted");
  EXPECT_EQ(invalid([](ProjectState& s) {
              s.files.begin()->second.recognized_managed_sha256.assign(9, std::string(64, 'a'));
            }),
            prefix + "invalid restoration provenance for `" + std::string(kConfig) + "`");
  // The original hash stays set while the other two fields say there was no original, and such a
  // half-filled record is refused.
  EXPECT_EQ(invalid([](ProjectState& s) {
              s.files.begin()->second.original_present = false;
              s.files.begin()->second.original_base64.reset();
            }),
            prefix + "incomplete original provenance for `" + std::string(kConfig) + "`");
  EXPECT_EQ(invalid([](ProjectState& s) { s.files.begin()->second.original_base64 = text::base64_encode("other"); }),
            prefix + "original bytes do not match their hash for `" + std::string(kConfig) + "`");
  // The digest is the right one in upper case, so the comparison is by exact text.
  EXPECT_EQ(invalid([](ProjectState& s) {
              auto& digest = *s.files.begin()->second.original_sha256;
              std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
            }),
            prefix + "original bytes do not match their hash for `" + std::string(kConfig) + "`");
  auto misspelled = serialize_state(state_with(context, "x")).value();
  // The search includes the opening quote, so it skips recognized_managed_sha256, where an
  // underscore precedes the word. Both spellings are 16 characters with their quotes.
  misspelled.replace(misspelled.find("\"managed_sha256\""), 16, "\"managed_sha265\"");
  EXPECT_TRUE(invalid([](ProjectState&) {}, misspelled).starts_with(prefix + "json error: "));
}

TEST(FastServerModeState, TheProjectLockExcludesASecondRunAndNoticesAReplacedFile) {
  const Project project;
  const auto context = project.context().value();
  auto held = ProjectLock::acquire(context);
  ASSERT_TRUE(held) << held.error().text();
  // The second attempt comes from the same process and still fails, so holding the lock does not
  // let its own process take it again.
  const auto second = ProjectLock::acquire(context);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with("another Fast Server Mode project update is already active for `" +
                                                project.root.string() + "`: "))
      << second.error().text();
  EXPECT_TRUE(held->revalidate());

  // The held file lives on under another name while a new one with the correct mode takes its
  // path. Only a check of the file's identity can tell them apart.
  fs::rename(context.lock_path, project.base / "moved.lock");
  write_file(context.lock_path, "", 0600);
  ::chmod(context.lock_path.c_str(), 0600);
  EXPECT_EQ(
      held->revalidate().error().text(),
      "Fast Server Mode lock entry changed or is not a unique regular file: `" + context.lock_path.string() + "`");
  // The new directory has no lock file either, yet the error is about the directory, so that check
  // comes first.
  fs::rename(project.states, project.base / "states-old");
  ASSERT_TRUE(create_private_state_directory(project.states));
  EXPECT_EQ(held->revalidate().error().text(),
            "Fast Server Mode lock directory changed while the lock was held: `" + project.states.string() + "`");
  // Assigning an error destroys the ProjectLock inside the result. The acquire below returns a
  // temporary that ends with its statement, so the mode check after it meets a file that no run
  // holds.
  held = std::unexpected(VelmoraError::message("released"));

  // A lock file left behind is reused; one with mode 0644 is refused, never repaired.
  EXPECT_TRUE(ProjectLock::acquire(context));
  ::chmod(context.lock_path.c_str(), 0644);
  EXPECT_EQ(ProjectLock::acquire(context).error().text(),
            "Fast Server Mode lock must be a current-user-owned regular file with one link and mode 0600: `" +
                context.lock_path.string() + "`");
}

}  // namespace state_test
}  // namespace velmora::fast_server_mode_project
