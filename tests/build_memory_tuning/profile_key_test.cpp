/*
 * Tests the key that ties build memory history to a project, an application, an IDE and a Java
 * runtime. The IDE and runtime parts are hashes over the names and contents of a few identity
 * files, so they follow what is installed and not where it lies. The tests build small fake
 * installations, recompute the expected hashes from literal bytes, and then spoil one thing at a
 * time. The rest covers the text limits of the four fields, their ordering, the digest and the
 * JSON form.
 */
#include "build_memory_tuning/profile_key.hpp"

#include <gtest/gtest.h>

#include "build_memory_tuning/profile_key_json.hpp"
#include "digest/sha256.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_memory_tuning {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write_file;

using namespace std::string_literals;

// Lays out the least that a key needs: a project directory, an IDE home with both identity files
// and a JDK with its release file. Tests change these files in place, so each one makes its own
// copy.
struct Installations {
  TempDir tmp;
  fs::path project = tmp / "project";
  fs::path ide = tmp / "IDE.app" / "Contents";
  fs::path jdk = tmp / "jdk-17";

  Installations() {
    fs::create_directories(project);
    fs::create_directories(ide / "Resources");
    write_file(ide / "Resources" / "product-info.json", "{\"buildNumber\":\"233.1\"}");
    write_file(ide / "Info.plist", "<plist/>");
    fs::create_directories(jdk);
    write_file(jdk / "release", "JAVA_VERSION=\"17.0.15\"\n");
  }
  Result<BuildMemoryProfileKey> key(std::string application = "Server") const {
    return BuildMemoryProfileKey::from_existing_project(project, std::move(application), ide, jdk);
  }
};

// Turns a success into the text ok, so that a check expecting an error fails with a readable
// difference and does not ask a success for its error.
std::string error_of(const Status& status) { return status ? std::string("ok") : status.error().text(); }

TEST(BuildMemoryProfileKey, FromAnExistingProject) {
  Installations in;
  const auto key = in.key();
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->project_root, in.project.string());
  EXPECT_EQ(key->application_name, "Server");
  // The hashed bytes are a domain text, then each file's name and content, every part ended by a
  // NUL. The s suffix is essential: without it the literal would be cut at its first NUL.
  EXPECT_EQ(key->runtime_regime,
            digest::sha256_hex("velmora/build-memory-runtime/v1\0release\0JAVA_VERSION=\"17.0.15\"\n\0"s));
  EXPECT_EQ(key->ide_regime, digest::sha256_hex("velmora/build-memory-ide/v1\0Resources/product-info.json\0"
                                                "{\"buildNumber\":\"233.1\"}\0Info.plist\0<plist/>\0"s));
  // The digest follows the same scheme over the four fields in their declared order, under a
  // domain of its own.
  EXPECT_EQ(key->digest(), digest::sha256_hex("velmora/build-memory-profile/v1\0"s + key->project_root + '\0' +
                                              "Server\0"s + key->ide_regime + '\0' + key->runtime_regime + '\0'));

  // A Java home that is a link to the JDK, or a byte-identical JDK elsewhere, gives the same key.
  fs::create_directory_symlink(in.jdk, in.tmp / "current-jdk");
  // The Java home may be a link, unlike the project root and the IDE home, because it is resolved
  // first. Neither its path nor its name enters the hash.
  EXPECT_EQ(*BuildMemoryProfileKey::from_existing_project(in.project, "Server", in.ide, in.tmp / "current-jdk"), *key);
  fs::create_directories(in.tmp / "other" / "jdk");
  fs::copy_file(in.jdk / "release", in.tmp / "other" / "jdk" / "release");
  EXPECT_EQ(BuildMemoryProfileKey::from_existing_project(in.project, "Server", in.ide, in.tmp / "other" / "jdk")
                ->runtime_regime,
            key->runtime_regime);
}

TEST(BuildMemoryProfileKey, LinksAndMissingHomesAreRefused) {
  Installations in;
  fs::create_directory_symlink(in.project, in.tmp / "project-link");
  fs::create_directory_symlink(in.ide, in.tmp / "ide-link");
  EXPECT_EQ(BuildMemoryProfileKey::from_existing_project(in.tmp / "project-link", "S", in.ide, in.jdk).error().text(),
            "build-memory project root `" + (in.tmp / "project-link").string() + "` must be a real directory");
  EXPECT_EQ(BuildMemoryProfileKey::from_existing_project(in.project, "S", in.tmp / "ide-link", in.jdk).error().text(),
            "build-memory IDE home `" + (in.tmp / "ide-link").string() + "` must be a real directory");
  // A missing home already fails while the path is being resolved. The release file below does
  // resolve, so it gets as far as the directory check and has a different message.
  EXPECT_EQ(BuildMemoryProfileKey::from_existing_project(in.project, "S", in.ide, in.tmp / "none").error().text(),
            "cannot canonicalize build-memory Java home `" + (in.tmp / "none").string() +
                "`: No such file or directory (os error 2)");
  EXPECT_EQ(BuildMemoryProfileKey::from_existing_project(in.project, "S", in.ide, in.jdk / "release").error().text(),
            "build-memory Java home `" + (in.jdk / "release").string() + "` must resolve to a real directory");
}

TEST(RegimeWithReader, IdentityFilesFoundMissingOrUnsafe) {
  Installations in;
  const std::string both = *regime_with_reader(kIdeRegimeDomain, in.ide, kIdeIdentityFiles);
  // One missing identity file is tolerated, but it changes the hash; only when none is left does
  // the call fail.
  fs::remove(in.ide / "Info.plist");
  const std::string first_only = *regime_with_reader(kIdeRegimeDomain, in.ide, kIdeIdentityFiles);
  EXPECT_NE(first_only, both);
  fs::remove(in.ide / "Resources" / "product-info.json");
  EXPECT_EQ(regime_with_reader(kIdeRegimeDomain, in.ide, kIdeIdentityFiles).error().text(),
            "build-memory runtime `" + in.ide.string() + "` has none of the required identity files");

  // An empty file counts as present: its name is followed by two NULs, one ending the name and one
  // ending the empty content. The missing product-info.json leaves no trace in the bytes.
  write_file(in.ide / "Info.plist", "");
  EXPECT_EQ(*regime_with_reader(kIdeRegimeDomain, in.ide, kIdeIdentityFiles),
            digest::sha256_hex("velmora/build-memory-ide/v1\0Info.plist\0\0"s));

  // A link is refused, not skipped as missing, even though it points to a regular file and
  // Info.plist alone would be enough.
  fs::create_symlink(in.jdk / "release", in.ide / "Resources" / "product-info.json");
  EXPECT_EQ(regime_with_reader(kIdeRegimeDomain, in.ide, kIdeIdentityFiles).error().text(),
            "build-memory identity `" + (in.ide / "Resources" / "product-info.json").string() +
                "` is not a regular non-symlink file");

  // The bound is inclusive: 2 MiB, or 2 * 1024 * 1024 = 2097152 bytes, passes and one more byte
  // fails. The content is hashed as it is, so a run of x will do.
  write_file(in.jdk / "release", std::string(2'097'152, 'x'));
  EXPECT_TRUE(regime_with_reader(kRuntimeRegimeDomain, in.jdk, kRuntimeIdentityFiles));
  write_file(in.jdk / "release", std::string(2'097'153, 'x'));
  EXPECT_EQ(regime_with_reader(kRuntimeRegimeDomain, in.jdk, kRuntimeIdentityFiles).error().text(),
            "build-memory identity `" + (in.jdk / "release").string() + "` exceeds its safety bound");
}

TEST(BuildMemoryProfileKey, ValidationOfTheFourTexts) {
  // A regime is checked as bounded text only, so a value that is not a hash passes.
  const BuildMemoryProfileKey good{"/p", "Server", "not hex", "r"};
  EXPECT_TRUE(good.validate());
  // Each row breaks one rule in one field: a relative root, an embedded NUL, outer white space,
  // empty text or a length one over the limit. The regime ending in U+3000 shows that white space
  // beyond ASCII is caught too.
  const struct {
    BuildMemoryProfileKey key;
    std::string_view message;
  } cases[] = {
      {{"p", "S", "i", "r"}, "build-memory profile project root must be bounded absolute exact text"},
      {{"/p\0x"s, "S", "i", "r"}, "build-memory profile project root must be bounded absolute exact text"},
      {{"/" + std::string(16384, 'a'), "S", "i", "r"},
       "build-memory profile project root must be bounded absolute exact text"},
      {{"/p", " S", "i", "r"}, "build-memory profile Application must be bounded non-empty exact text"},
      {{"/p", "", "i", "r"}, "build-memory profile Application must be bounded non-empty exact text"},
      {{"/p", std::string(1025, 'a'), "i", "r"},
       "build-memory profile Application must be bounded non-empty exact text"},
      {{"/p", "S", "i\u3000", "r"}, "build-memory profile IDE regime must be bounded non-empty exact text"},
      {{"/p", "S", "i", std::string(257, 'r')},
       "build-memory profile runtime regime must be bounded non-empty exact text"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.key.validate()), c.message) << c.key.application_name;
  // These are the longest accepted root and application. The slash counts, so 1 + 16383 makes
  // 16384 bytes, while the failing root above has 16385.
  EXPECT_TRUE((BuildMemoryProfileKey{"/" + std::string(16383, 'a'), std::string(1024, 'a'), "i", "r"}.validate()));
}

TEST(BuildMemoryProfileKey, DigestAndOrderSeparateTheFields) {
  // Joined without separators, both keys would read /pabcr and share a digest. The NUL after each
  // field keeps ab, c apart from a, bc.
  const BuildMemoryProfileKey ab_c{"/p", "ab", "c", "r"};
  const BuildMemoryProfileKey a_bc{"/p", "a", "bc", "r"};
  EXPECT_NE(ab_c.digest(), a_bc.digest());
  EXPECT_EQ(ab_c.digest().size(), 64u);
  // Fields are compared one after another, so a sorts before ab whatever the regimes hold.
  EXPECT_LT((BuildMemoryProfileKey{"/p", "a", "z", "z"}), (BuildMemoryProfileKey{"/p", "ab", "a", "a"}));
  // The second name is é in UTF-8. Its first byte, 0xC3, must sort after the letter a (0x61),
  // which holds only when bytes are compared as unsigned values.
  EXPECT_LT((BuildMemoryProfileKey{"/p", "a", "i", "r"}), (BuildMemoryProfileKey{"/p", "\xC3\xA9", "i", "r"}));
}

TEST(BuildMemoryProfileKey, JsonFormSkipsOtherMembers) {
  const BuildMemoryProfileKey key{"/p", "S", "i", "r"};
  EXPECT_EQ(kBuildMemoryProfileKeyFields.write(key).dump(),
            R"({"project_root":"/p","application_name":"S","ide_regime":"i","runtime_regime":"r"})");
  // Reading accepts the members in any order and passes over the unknown x, whereas writing has
  // one fixed order.
  EXPECT_EQ(*kBuildMemoryProfileKeyFields.read_document(
                R"({"x":1,"runtime_regime":"r","ide_regime":"i","application_name":"S","project_root":"/p"})"),
            key);
  // A missing member is noticed only when the object ends, so column 61 is that of the closing
  // brace.
  EXPECT_EQ(
      kBuildMemoryProfileKeyFields.read_document(R"({"project_root":"/p","application_name":"S","ide_regime":"i"})")
          .error()
          .text(),
      "json error: missing field `runtime_regime` at line 1 column 61");
}

}  // namespace
}  // namespace velmora::build_memory_tuning
