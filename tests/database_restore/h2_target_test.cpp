/*
 * Checks the way from an environment's configured JDBC URL to one H2 store file inside the
 * project, and the later checks that this file is still the same. The fixture writes a
 * configuration and empty-looking stores into a temporary project, and most tests compare the
 * resulting message with an exact text. Inspection resolves the URL, follows at most one relative
 * link, and pins identity and digest; the revalidations then take that result and compare it with
 * the disk. Restore sources, parent directories and the project root have checks of their own at
 * the end.
 */
#include "database_restore/h2_target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <functional>

#include "digest/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::database_restore {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using testing::write_file_creating_parents;

// A project whose database-config.xml gives the environment "dev" an H2 pool with `url`.
class H2TargetTest : public ::testing::Test {
 protected:
  // Each member is built from the one before, so this order has to stay. The root is canonical
  // because results are compared with paths made from it, and `config` is the directory against
  // which a relative URL such as `./db/app` is resolved.
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path config = root / "modules" / "configuration";

  // Overwrites the previous configuration, so a test can call it repeatedly. The database type is
  // separate from the URL, as the two are separate attributes in the file.
  void configure(std::string_view url, std::string_view dbtype = "h2") {
    fs::create_directories(config / "config");
    write_file(config / "config" / "database-config.xml",
               fmt::format(R"(<database-config><database env="dev" name="PolicyCenterDatabase" dbtype="{}">)"
                           R"(<dbcp-connection-pool jdbc-url="{}"/></database></database-config>)",
                           dbtype, url));
  }
  // Gives the file some content, since an empty file is refused as a restore source, and creates
  // missing parents first.
  void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    write_file(path, "h2");
  }
  // Turns the status into text, with "ok" for success, so that tables of cases can hold one
  // expected string.
  std::string validate() {
    auto status = validate_supported_h2_cleanup_configuration(root, "dev");
    return status ? "ok" : status.error().text();
  }
};

TEST_F(H2TargetTest, CleanupConfigurationGates) {
  touch(config / "db" / "app.mv.db");
  struct Case {
    std::string url;
    std::string dbtype;
    std::string result;
  };
  // The gates differ in subtle ways. The `jdbc:h2:file:` prefix is matched with its case, so the
  // upper-case URL counts as not file-backed. The long run of `..` climbs above the filesystem
  // root and "escapes", while `/tmp/elsewhere.mv.db` is a proper absolute path that is merely
  // "outside". An empty password option is accepted, and any other value is refused.
  const std::vector<Case> cases = {
      {"jdbc:h2:file:./db/app", "h2", "ok"},
      {"jdbc:h2:file:./db/app;USER=sa;PASSWORD=", "h2", "ok"},
      {"jdbc:h2:file:./db/app.mv.db;AUTO_SERVER=TRUE", "h2", "ok"},
      {"jdbc:h2:file:./db/app;PASSWORD= ", "h2", "ok"},  // the option value is trimmed
      {"jdbc:sqlserver://localhost", "sqlserver", "environment `dev` does not select an H2 database"},
      {"jdbc:h2:file:./db/app;PASSWORD=x", "h2", "H2 cleanup requires an empty configured password"},
      {"jdbc:h2:mem:test", "h2", "database restore supports only file-backed H2 targets"},
      {"jdbc:h2:tcp://localhost/test", "h2", "database restore supports only file-backed H2 targets"},
      {"JDBC:H2:FILE:./db/app", "h2", "database restore supports only file-backed H2 targets"},
      {"jdbc:h2:file:./db/none", "h2", "configured H2 database file was not found"},
      {"jdbc:h2:file:../../../../../../../../../../../../../../../../x.mv.db", "h2",
       "configured H2 target escapes the selected project"},
      {"jdbc:h2:file:/tmp/elsewhere.mv.db", "h2", "configured H2 target is outside the selected project"},
      {"jdbc:h2:file:" + root.string(), "h2", "configured H2 database file was not found"},
  };
  for (const auto& c : cases) {
    configure(c.url, c.dbtype);
    EXPECT_EQ(validate(), c.result) << c.url;
  }
}

TEST_F(H2TargetTest, StorageFormatProbe) {
  touch(config / "db" / "app.mv.db");
  touch(config / "db" / "app.h2.db");
  configure("jdbc:h2:file:./db/app");
  // The URL has no suffix and both `app.mv.db` and `app.h2.db` exist, so there is no telling which
  // one is meant. Writing the suffix in the URL settles it, as the next check shows.
  EXPECT_EQ(validate(), "configured H2 database format is ambiguous");
  configure("jdbc:h2:file:./db/app.mv.db");
  EXPECT_EQ(validate(), "ok");
  fs::remove(config / "db" / "app.mv.db");
  configure("jdbc:h2:file:./db/app");
  backup::DatabaseConnection connection;
  connection.jdbc_url = "jdbc:h2:file:./db/app";
  connection.h2_database = "./db/app";
  // With `app.mv.db` gone, the bare name resolves to the one store left, and the suffix found is
  // returned so that later steps can compare formats. The alias is empty because the path is not a
  // link.
  auto entry = resolve_h2_target_entry(root, root, connection);
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->path, config / "db" / "app.h2.db");
  EXPECT_EQ(entry->storage_suffix, ".h2.db");
  EXPECT_EQ(entry->alias, std::nullopt);
  EXPECT_EQ(entry->identity, *file_identity(entry->path));
}

TEST_F(H2TargetTest, SidecarsLeftoversAndHardLinks) {
  auto db = config / "db" / "app.mv.db";
  touch(db);
  configure("jdbc:h2:file:./db/app");
  // A trace file beside the store does not block a restore. A temp file and a lock file do.
  touch(config / "db" / "app.trace.db");
  EXPECT_EQ(validate(), "ok");
  touch(config / "db" / "app.temp.db");
  EXPECT_EQ(validate(), "H2 restore is blocked by unsupported sidecar state");
  touch(config / "db" / "app.lock.db");
  // The temp file is still there, so this also fixes the order: the lock is reported first.
  EXPECT_EQ(validate(), "H2 restore is blocked by an active lock file");
  fs::remove(config / "db" / "app.lock.db");
  fs::remove(config / "db" / "app.temp.db");

  // The name is the prefix `.app.mv.db.vl-h2-`, the same as `h2_restore_artifact_prefix` returns
  // for this store, with an ending added. A leftover is recognised by that prefix, and the message
  // lists its path and directory.
  touch(config / "db" / ".app.mv.db.vl-h2-stage");
  const std::string dir = fs::canonical(config / "db").string();
  EXPECT_EQ(validate(), "H2 restore has unresolved operation-owned artifacts: `" + dir +
                            "/.app.mv.db.vl-h2-stage`; restore-database resolves what it can prove on its next run, or "
                            "move them out of `" + dir + "`");
  fs::remove(config / "db" / ".app.mv.db.vl-h2-stage");

  // The second name lies in another directory, where looking beside the store would not find it.
  // The blockers above had to be removed first, because they are reported ahead of this.
  fs::create_hard_link(db, root / "second-link");
  EXPECT_EQ(validate(), "H2 restore target has unsupported pre-existing hard links");
}

TEST_F(H2TargetTest, LinksAndAncestors) {
  touch(config / "data" / "app.mv.db");
  fs::create_directories(config / "db");
  // The link text is relative to the link's own directory: from `config/db` it leads to
  // `config/data/app.mv.db`. The resolved path is that file, and the configured path and link text
  // are kept in the alias.
  fs::create_symlink("../data/app.mv.db", config / "db" / "app.mv.db");
  auto resolved = resolve_configured_h2_target_path(config / "db" / "app.mv.db", root);
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(resolved->path, config / "data" / "app.mv.db");
  ASSERT_TRUE(resolved->alias);
  EXPECT_EQ(resolved->alias->configured_path, config / "db" / "app.mv.db");
  EXPECT_EQ(resolved->alias->link_text, "../data/app.mv.db");
  configure("jdbc:h2:file:./db/app");
  EXPECT_EQ(validate(), "ok");

  struct Case {
    std::string link_text;
    std::string result;
  };
  touch(config / "data" / "app.bin");
  // A link that points to a link. The configured target may go through one link at most, so
  // reaching a second is refused even though a regular file lies at the end.
  fs::create_symlink("app.mv.db", config / "data" / "chain.mv.db");
  // From `modules/configuration/db` the four `..` lead to `configuration`, `modules`, the root and
  // the directory above it, so the third target is outside. It does not exist either, which shows
  // that the location is judged before existence. `app.bin` is there and regular but has no store
  // suffix.
  const std::vector<Case> cases = {
      {(config / "data" / "app.mv.db").string(), "configured H2 target symlink must be relative"},
      {"../data/chain.mv.db", "configured H2 target symlink must point directly to a regular file"},
      {"../../../../outside.mv.db", "H2 target is outside the selected project"},
      {"../data/app.bin", "H2 target format is invalid"},
  };
  for (const auto& c : cases) {
    // Removes the link and not its target, and has to come first because a symlink can't be
    // created over an existing name.
    fs::remove(config / "db" / "app.mv.db");
    fs::create_symlink(c.link_text, config / "db" / "app.mv.db");
    EXPECT_EQ(validate(), c.result) << c.link_text;
  }

  // A directory reached through a link anywhere below the root.
  fs::create_directory_symlink("data", config / "linked");
  // The store reached here is a regular file, so the message concerns the directory `linked` on
  // the way to it.
  configure("jdbc:h2:file:./linked/app.mv.db");
  EXPECT_EQ(validate(), "H2 target path contains a symlinked or non-directory ancestor");
}

TEST_F(H2TargetTest, SupportedDatabaseIsPinnedWithItsDigest) {
  fs::create_directories(config / "db");
  write_file_creating_parents(config / "data" / "app.mv.db", "store bytes");
  fs::create_symlink("../data/app.mv.db", config / "db" / "app.mv.db");
  configure("jdbc:h2:file:./db/app;USER=sa;PASSWORD=");
  // The root is passed with a detour through `modules/..`, and the result has to carry the
  // canonical one.
  auto found = inspect_supported_h2_database(root / "modules" / "..", "dev");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->project_root, root);
  EXPECT_EQ(found->environment, "dev");
  EXPECT_EQ(found->jdbc_url, "jdbc:h2:file:./db/app;USER=sa;PASSWORD=");
  EXPECT_EQ(found->user, "sa");
  // The pinned path and digest belong to the file behind the link, while the URL is kept exactly
  // as configured.
  EXPECT_EQ(found->target.path, config / "data" / "app.mv.db");
  EXPECT_EQ(found->target.sha256, digest::sha256_hex("store bytes"));
  EXPECT_EQ(found->target.storage_suffix, ".mv.db");
  ASSERT_TRUE(found->target.alias);
  EXPECT_EQ(found->target.alias->link_text, "../data/app.mv.db");
  EXPECT_EQ(found->target.identity, *file_identity(config / "data" / "app.mv.db"));

  configure("jdbc:h2:file:./db/app");
  found = inspect_supported_h2_database(root, "dev");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->user, "");  // none configured
  configure("jdbc:h2:file:./db/app;PASSWORD=x");
  EXPECT_EQ(inspect_supported_h2_database(root, "dev").error().text(),
            "H2 cleanup requires an empty configured password");
}

// Each change made after the inspection, and whether the full check (content hashed again), the
// metadata check, the check after the caller's own write and the alias check still pass.
TEST_F(H2TargetTest, RevalidationsSeeWhatTheyCompare) {
  const fs::path db = config / "data" / "app.mv.db";
  const fs::path link = config / "db" / "app.mv.db";
  // The four flags are the expected outcomes for one change. Where the full check passes, the
  // others must pass too; the remaining ones each leave something out.
  struct Case {
    std::string change;
    std::function<void()> apply;
    bool full;
    bool metadata;
    bool after_write;
    bool alias;
  };
  // Changes the content and nothing the metadata check looks at: the new text has the same length,
  // and the old times are put back after the write. Only hashing again can notice it.
  auto rewrite_keeping_times = [&](std::string_view bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(db.c_str(), &before), 0);
    write_file(db, bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
  };
  // The check after a write accepts a new size and new content, as after "appended", but not a new
  // mode, a replaced file or a changed configuration. The alias check looks at the link alone, so
  // it fails in a single case. There the new link has the same text, which shows that the link's
  // own identity is compared too.
  const std::vector<Case> cases = {
      {"nothing", [] {}, true, true, true, true},
      {"same size, times put back", [&] { rewrite_keeping_times("STORE BYTES"); }, false, true, true, true},
      {"appended", [&] { write_file(db, "store bytes and more"); }, false, false, true, true},
      {"mode", [&] { fs::permissions(db, fs::perms::owner_read); }, false, false, false, true},
      {"replaced by a copy",
       [&] {
         // The copy has the same bytes but is another file, and the rename puts it under the old
         // name. The link still leads there, so the alias check passes.
         fs::copy_file(db, config / "data" / "copy");
         fs::rename(config / "data" / "copy", db);
       },
       false, false, false, true},
      {"alias made again",
       [&] {
         fs::remove(link);
         fs::create_symlink("../data/app.mv.db", link);
       },
       false, false, false, false},
      {"lock file", [&] { touch(config / "data" / "app.lock.db"); }, false, false, false, true},
      {"user", [&] { configure("jdbc:h2:file:./db/app;USER=other;PASSWORD="); }, false, false, false, true},
      {"password", [&] { configure("jdbc:h2:file:./db/app;USER=sa;PASSWORD=pw"); }, false, false, false, true},
      {"URL options", [&] { configure("jdbc:h2:file:./db/app;USER=sa;PASSWORD=;MODE=MSSQLServer"); }, false, false, false, true},
      {"no longer H2", [&] { configure("jdbc:sqlserver://localhost", "sqlserver"); }, false, false, false, true},
  };
  for (const auto& c : cases) {
    // Rebuilds everything for each case, so that a lock file, a mode or a configuration from the
    // previous one can't decide the result.
    fs::remove_all(config);
    write_file_creating_parents(db, "store bytes");
    fs::create_directories(link.parent_path());
    fs::create_symlink("../data/app.mv.db", link);
    configure("jdbc:h2:file:./db/app;USER=sa;PASSWORD=");
    auto found = inspect_supported_h2_database(root, "dev");
    ASSERT_TRUE(found) << found.error().text();
    c.apply();
    auto text = [](const Status& status) { return status ? std::string("ok") : status.error().text(); };
    const std::string changed = "H2 database target changed after H2 schema collection";
    // The second argument ends up at the end of the message and tells the user at which stage the
    // change was noticed.
    EXPECT_EQ(text(revalidate_supported_h2_database(*found, "after H2 schema collection")), c.full ? "ok" : changed)
        << c.change;
    EXPECT_EQ(text(revalidate_supported_h2_database_metadata(*found, "after H2 schema collection")),
              c.metadata ? "ok" : changed)
        << c.change;
    EXPECT_EQ(text(revalidate_supported_h2_database_after_write(*found, "after H2 schema collection")),
              c.after_write ? "ok" : changed)
        << c.change;
    EXPECT_EQ(text(revalidate_configured_h2_target_alias(root, found->target, "before exchange")),
              c.alias ? "ok" : "configured H2 target alias changed before exchange")
        << c.change;
  }
}

TEST_F(H2TargetTest, SourceFilesAndNoFollowParents) {
  const fs::path db = config / "db" / "app.mv.db";
  write_file_creating_parents(db, "store");
  configure("jdbc:h2:file:./db/app");
  auto found = inspect_supported_h2_database(root, "dev");
  ASSERT_TRUE(found) << found.error().text();
  auto text = [](const auto& result) { return result ? std::string("ok") : result.error().text(); };

  write_file(dir / "backup.mv.db", "backup");
  write_file(dir / "backup.h2.db", "backup");
  write_file(dir / "empty.mv.db", "");
  // The link leads to a good backup, so its refusal below is about being a link and not about the
  // content.
  fs::create_symlink(dir / "backup.mv.db", dir / "link.mv.db");
  auto backup = inspect_restore_source(dir / "backup.mv.db");
  ASSERT_TRUE(backup) << backup.error().text();
  EXPECT_EQ(backup->sha256, digest::sha256_hex("backup"));
  EXPECT_EQ(text(validate_h2_source(*backup, found->target)), "ok");
  // The configured store is a valid source by itself. It is refused only once it is compared with
  // the target, which is the same file.
  EXPECT_EQ(text(validate_h2_source(*inspect_restore_source(db), found->target)),
            "H2 restore source and target must be different files");
  // The suffixes have to agree: a `.h2.db` backup can't replace a `.mv.db` store.
  EXPECT_EQ(text(validate_h2_source(*inspect_restore_source(dir / "backup.h2.db"), found->target)),
            "H2 restore source format does not match the configured target");
  for (const char* refused : {"empty.mv.db", "link.mv.db", "missing.mv.db"}) {
    EXPECT_EQ(text(inspect_restore_source(dir / refused)),
              "database restore source must be a non-empty regular non-symlink file")
        << refused;
  }

  EXPECT_EQ(*canonical_regular_file_inside(config / "." / "config" / "database-config.xml", root, "database configuration"),
            config / "config" / "database-config.xml");
  fs::create_symlink(db, root / "db-link");
  EXPECT_EQ(text(canonical_regular_file_inside(root / "db-link", root, "database configuration")),
            "database configuration must be a regular non-symlink file");
  TempDir outside;
  write_file(outside / "database-config.xml", "<a/>");
  EXPECT_EQ(text(canonical_regular_file_inside(outside / "database-config.xml", root, "database configuration")),
            "database configuration is outside the selected project");

  auto parent = open_h2_parent_nofollow(config / "db");
  ASSERT_TRUE(parent) << parent.error().text();
  struct stat opened {};
  struct stat named {};
  ASSERT_EQ(::fstat(parent->get(), &opened), 0);
  ASSERT_EQ(::stat((config / "db").c_str(), &named), 0);
  // Equal inode numbers show that the descriptor refers to the directory that was named.
  EXPECT_EQ(opened.st_ino, named.st_ino);
  fs::create_directory_symlink(config / "db", root / "db-dir-link");
  EXPECT_EQ(text(open_h2_parent_nofollow(root / "db-dir-link")).rfind("io error: ", 0), 0u);
  EXPECT_EQ(text(open_h2_parent_nofollow(root / "missing")).rfind("io error: ", 0), 0u);
  // A relative path, a `.` and a `..` are refused by their form, before anything is opened. The
  // last two would lead to an existing directory.
  for (const std::string& refused : {std::string("relative/db"), root.string() + "/./modules",
                                    root.string() + "/modules/../modules"}) {
    EXPECT_EQ(text(open_h2_parent_nofollow(refused)), "H2 target parent must be a normalized absolute path") << refused;
  }
}

// These checks go by path components, and the paths do not have to exist. `/a/./b/../c` becomes
// `/a/c`, while `/a/../..` would climb above `/`. `/p` is not inside itself, and `/px/y` is not
// inside `/p` although it begins with the same characters.
TEST(H2Paths, NormalizeAndInside) {
  EXPECT_EQ(*normalize_h2_path("/a/./b/../c"), "/a/c");
  EXPECT_EQ(normalize_h2_path("a/b").error().text(), "H2 target path must resolve to an absolute project path");
  EXPECT_EQ(normalize_h2_path("/a/../..").error().text(), "configured H2 target escapes the selected project");
  EXPECT_TRUE(require_h2_path_inside_project("/p/x", "/p", "L"));
  EXPECT_EQ(require_h2_path_inside_project("/p", "/p", "L").error().text(), "L is outside the selected project");
  EXPECT_EQ(require_h2_path_inside_project("/px/y", "/p", "L").error().text(), "L is outside the selected project");
  EXPECT_EQ(require_real_h2_ancestors("/q/a", "/p").error().text(), "H2 target parent is outside the selected project");
  EXPECT_EQ(*h2_restore_artifact_prefix("/p/app.mv.db"), ".app.mv.db.vl-h2-");
}

TEST(RestoreProjectRoot, Refusals) {
  TempDir dir;
  auto root = fs::canonical(dir.path());
  fs::create_directory(root / "project");
  fs::create_directory_symlink(root / "project", root / "link");
  // A trailing `.` is dropped from the result, so the same project yields one spelling.
  EXPECT_EQ(*canonical_restore_project_root(root / "project" / "."), root / "project");
  EXPECT_EQ(canonical_restore_project_root(root / "link").error().text(),
            "database restore project root must be a real project directory");
  EXPECT_EQ(canonical_restore_project_root(root / "missing").error().text(),
            "database restore project root must be a real project directory");
  EXPECT_EQ(canonical_restore_project_root("/").error().text(), "database restore project root is too broad");
  // The directory accepted at the start of the test is refused once `HOME` names it. The variable
  // is set this late so that the checks above run without it.
  testing::ScopedEnv home("HOME", (root / "project").string());
  EXPECT_EQ(canonical_restore_project_root(root / "project").error().text(),
            "database restore project root cannot be the user home directory");
}

}  // namespace
}  // namespace velmora::database_restore
