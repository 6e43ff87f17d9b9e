/*
 * Drives the checks applied to jars, class paths, JVM open flags, manifests and class digests that
 * a JPS capability relies on. Jar tests build real files in a temporary directory, because the
 * checks look at file type, size and links as well as path text. The reflection-open and
 * relative-path tests pass plain strings. Nearly all results go through `error_text`, so the exact
 * wording of a refusal is part of what is tested. The last test reads a jar from the fake IDE and
 * then builds altered copies of it.
 */
#include "jps_capability/dynamic_capability_checks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "jps_capability/jar_entry.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::headless_jps::dynamic_capability {
namespace {

namespace fs = std::filesystem;

// Builds the jar bytes in memory with the manifest as the sole entry. It is deflated, so reading
// an attribute back also goes through decompression.
std::string jar_with_manifest(const std::string& manifest) {
  testing::ZipSpec spec;
  testing::ZipEntrySpec entry;
  entry.name = "META-INF/MANIFEST.MF";
  entry.data = manifest;
  entry.deflate = true;
  spec.entries = {entry};
  return testing::build_zip(spec);
}

// Folds success into "ok", so one string comparison covers both outcomes and a failing test prints
// the actual refusal. The template below does the same for results that carry a value.
std::string error_text(const Status& status) { return status ? "ok" : status.error().text(); }
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? "ok" : result.error().text();
}

// Walks the jar check through type, size and location, then the class path checks, which are
// stricter about where a jar may sit.
TEST(HeadlessJpsCapabilityChecks, ExternalJarsAreRealBoundedAndInsideTheirRoot) {
  testing::TempDir dir;
  const fs::path lib = dir / "lib";
  fs::create_directories(lib / "sub");
  testing::write_file(lib / "a.jar", "jar");
  testing::write_file(lib / "sub/b.jar", "jar");
  testing::write_file(lib / "empty.jar", "");
  testing::write_file(lib / "A.JAR", "jar");
  fs::create_symlink(lib / "a.jar", lib / "link.jar");
  fs::create_directory_symlink(lib / "sub", lib / "linked");
  // 536,870,912 bytes is 512 MiB, the largest accepted size. `truncate` extends the file without
  // writing data, so the two big files stay cheap to create. `huge.jar` is one byte longer and
  // must be refused.
  ASSERT_EQ(::truncate((lib / "a.jar").c_str(), 536'870'912), 0);
  testing::write_file(lib / "huge.jar", "");
  ASSERT_EQ(::truncate((lib / "huge.jar").c_str(), 536'870'913), 0);

  // A refusal turns into an empty path through `value_or`, so it fails the comparison. On success
  // the path comes back as it was passed in.
  EXPECT_EQ(validate_external_jar(lib / "a.jar", lib, "probe bootstrap JAR").value_or(""), lib / "a.jar");
  EXPECT_EQ(validate_external_jar(lib / "sub/b.jar", lib, "probe bootstrap JAR").value_or(""), lib / "sub/b.jar");
  // The rows separate three stages: the path text (upper-case extension, relative path), the file
  // itself (symbolic link, zero bytes, one byte too many) and the way to it. `linked/b.jar` is a
  // regular file, but it is reached through a linked directory, so it gets the aliasing text.
  const struct {
    fs::path path;
    std::string message;
  } refusals[] = {
      {lib / "A.JAR", "is not an absolute JAR"},          {"lib/a.jar", "is not an absolute JAR"},
      {lib / "link.jar", "is not a bounded regular JAR"}, {lib / "empty.jar", "is not a bounded regular JAR"},
      {lib / "huge.jar", "is not a bounded regular JAR"}, {lib / "linked/b.jar", "escapes or aliases its trusted root"},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(error_text(validate_external_jar(refusal.path, lib, "probe bootstrap JAR")),
              fmt::format("probe bootstrap JAR `{}` {}", refusal.path.string(), refusal.message));
  }
  // The jar passes by itself here; it is refused because the given root does not contain it.
  EXPECT_EQ(error_text(validate_external_jar(lib / "a.jar", dir / "other", "X")),
            fmt::format("X `{}` escapes or aliases its trusted root", (lib / "a.jar").string()));

  // Reported class paths: entries directly in a root, each once.
  EXPECT_EQ(error_text(validate_probe_paths({(lib / "sub/b.jar").string()}, {lib}, "IDE core")),
            fmt::format("IDE core classpath entry `{}` escapes its trusted roots", (lib / "sub/b.jar").string()));
  // Both roots are listed so that `sub/b.jar` sits directly in one of them and gets past the
  // location rule. The second spelling differs by `/./`, so duplicates must be found on the
  // normalized path, not on the raw string.
  EXPECT_EQ(error_text(validate_probe_paths({(lib / "sub/b.jar").string(), (lib / "sub/./b.jar").string()},
                                            {lib, lib / "sub"}, "Gosu provider")),
            "Gosu provider classpath contains a duplicate entry");
  // These 257 entries are also duplicates of one another. Expecting the count text fixes the
  // order: the count is checked before duplicates are looked for.
  EXPECT_EQ(error_text(validate_probe_paths(std::vector<std::string>(257, (lib / "sub/b.jar").string()), {lib / "sub"},
                                            "Gosu provider")),
            "Gosu provider classpath count is invalid");
  EXPECT_EQ(error_text(validate_probe_paths({}, {lib}, "IDE core")), "IDE core classpath count is invalid");
  EXPECT_EQ(error_text(validate_single_probe_path(std::nullopt, lib, "Gosu provider JAR")),
            "Gosu provider JAR was not reported");
  // The jar lies below `lib` but in its `sub` directory, and a single reported path must be
  // directly in the library directory.
  EXPECT_EQ(error_text(validate_single_probe_path((lib / "sub/b.jar").string(), lib, "Gosu provider JAR")),
            "Gosu provider JAR escapes its exact plugin library");
}

TEST(HeadlessJpsCapabilityChecks, RelativePathsArePlainNames) {
  // A `.` inside the path and a trailing slash are tolerated, while the list below shows that a
  // leading `./` is not.
  for (const char* good : {"lib/a.jar", "lib/./a.jar", "a.jar", "lib/"}) {
    EXPECT_EQ(error_text(require_relative_path(good, "plugin JAR")), "ok") << good;
  }
  for (const char* bad : {"./lib/a.jar", "lib/../a.jar", "", "/lib/a.jar", ".."}) {
    EXPECT_EQ(error_text(require_relative_path(bad, "plugin JAR")),
              fmt::format("plugin JAR `{}` is not a safe relative path", bad))
        << bad;
  }
  // The name is otherwise plain, so its 2,049 bytes are the sole ground for refusal, and this text
  // leaves out the oversized path.
  EXPECT_EQ(error_text(require_relative_path(std::string(2'049, 'a'), "plugin JAR")),
            "plugin JAR exceeds its relative path byte bound");
}

TEST(HeadlessJpsCapabilityChecks, ReflectionOpensAreJavacPackagesOnly) {
  const std::string api = "jdk.compiler/com.sun.tools.javac.api=ALL-UNNAMED";
  const std::string util = "jdk.compiler/com.sun.tools.javac.util=ALL-UNNAMED";
  // Arguments come in pairs, a flag followed by its target, as they would stand on a java command
  // line.
  EXPECT_EQ(error_text(validate_reflection_opens({"--add-opens", api, "--add-opens", util})), "ok");
  // Rows go from shape to content: count, flag, `=` separator, `/` between module and package,
  // then the permitted set. An empty list and an odd one share the count text. The last row
  // repeats a permitted target and gets the same text as a foreign one, so a target may be used
  // once.
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{}, "dynamic JPS reflection-open argument count is invalid"},
      {{"--add-opens", api, "--add-opens"}, "dynamic JPS reflection-open argument count is invalid"},
      {{"--add-exports", api}, "dynamic JPS reflection-open flag drifted"},
      {{"--add-opens", "jdk.compiler/com.sun.tools.javac.api"}, "dynamic JPS reflection-open target is malformed"},
      {{"--add-opens", "jdk.compiler=ALL-UNNAMED"}, "dynamic JPS reflection-open package is malformed"},
      {{"--add-opens", "java.base/java.util=ALL-UNNAMED"},
       "dynamic JPS reflection-open target is outside the compiler capability"},
      {{"--add-opens", "jdk.compiler/com.sun.tools.javac.api=com.example"},
       "dynamic JPS reflection-open target is outside the compiler capability"},
      {{"--add-opens", api, "--add-opens", api},
       "dynamic JPS reflection-open target is outside the compiler capability"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(validate_reflection_opens(c.arguments)), c.error);
}

TEST(HeadlessJpsCapabilityChecks, ManifestAttributesAndProviderBuildSdk) {
  testing::TempDir dir;
  const fs::path lib = dir / "ij-gosu/lib";
  fs::create_directories(lib);
  // A manifest line that starts with a space continues the line before it. Dropping the line break
  // and that one space joins `IC-2024.` and `3.6` into `IC-2024.3.6`, the value expected below.
  testing::write_file(lib / "provider.jar",
                      jar_with_manifest("Manifest-Version: 1.0\r\nBuild-SDK: IC-2024.\r\n 3.6\r\n\r\n"));
  testing::write_file(lib / "plain.jar", jar_with_manifest("Manifest-Version: 1.0\n"));
  // The two values are identical, yet the read must still fail: repetition is refused without
  // comparing values.
  testing::write_file(lib / "twice.jar", jar_with_manifest("Build-SDK: IC-1\nBuild-SDK: IC-1\n"));
  testing::write_file(lib / "other.jar", jar_with_manifest("Build-SDK: IC-2023.1\n"));
  testing::ZipSpec no_manifest;
  testing::ZipEntrySpec klass;
  klass.name = "a/B.class";
  klass.data = "b";
  no_manifest.entries = {klass};
  testing::write_file(lib / "bare.jar", testing::build_zip(no_manifest));

  EXPECT_EQ(read_manifest_attribute(lib / "provider.jar", "Build-SDK")->value_or("none"), "IC-2024.3.6");
  // A jar without a manifest is a successful read with an empty optional, unlike the repeated
  // attribute, which is an error.
  EXPECT_FALSE(read_manifest_attribute(lib / "bare.jar", "Build-SDK")->has_value());
  EXPECT_EQ(error_text(read_manifest_attribute(lib / "twice.jar", "Build-SDK")),
            fmt::format("JAR manifest `{}` has an invalid `Build-SDK` attribute", (lib / "twice.jar").string()));

  // `plain.jar` has no Build-SDK and is accepted as a companion on the class path. The attribute
  // is mandatory for the provider jar named in the third argument.
  EXPECT_EQ(error_text(validate_provider_build_sdk({lib / "plain.jar", lib / "provider.jar"}, lib, lib / "provider.jar",
                                                   "IC-2024.3.6")),
            "ok");
  EXPECT_EQ(
      error_text(validate_provider_build_sdk({lib / "provider.jar"}, lib, lib / "plain.jar", "IC-2024.3.6")),
      fmt::format("Zedorizid provider JAR `{}` has no exact Build-SDK `IC-2024.3.6`", (lib / "plain.jar").string()));
  // A companion may omit Build-SDK but may not contradict it: the provider matches here, and
  // `other.jar` still causes the refusal.
  EXPECT_EQ(error_text(validate_provider_build_sdk({lib / "provider.jar", lib / "other.jar"}, lib, lib / "provider.jar",
                                                   "IC-2024.3.6")),
            fmt::format("Zedorizid provider JAR `{}` targets Build-SDK `IC-2023.1`, expected `IC-2024.3.6`",
                        (lib / "other.jar").string()));
}

// Checks the pinned digests against the fake IDE first, so that the refusals further down are
// known to come from the altered jars and not from outdated digests.
TEST(HeadlessJpsCapabilityChecks, TerminalAbiIsTheFakeIdesBuildMain) {
  const fs::path jar = velmora::testing::fake_ide_dir() / "FakeIdea.app/Contents/plugins/java/lib/jps-builders.jar";
  for (const TerminalAbiClass& abi : terminal_abi_classes()) {
    const auto bytes = jar_entry::read(jar, abi.entry, 4 * 1024 * 1024);
    // Both layers are needed before the double dereference below: the outer one says that the read
    // worked, the inner one that the entry exists.
    ASSERT_TRUE(bytes && bytes->has_value()) << abi.entry;
    EXPECT_EQ(digest::sha256_hex(**bytes), abi.sha256) << abi.entry << " (update the pinned digest)";
  }
  EXPECT_EQ(error_text(validate_terminal_abi(jar)), "ok");

  testing::TempDir dir;
  // Holds an entry for each pinned class name with wrong bytes, so the names are found and the
  // digest comparison is what fails.
  testing::ZipSpec drifted;
  for (const TerminalAbiClass& abi : terminal_abi_classes()) {
    testing::ZipEntrySpec entry;
    entry.name = std::string(abi.entry);
    entry.data = "not the tested class";
    drifted.entries.push_back(entry);
  }
  testing::write_file(dir / "jps-builders.jar", testing::build_zip(drifted));
  EXPECT_EQ(error_text(validate_terminal_abi(dir / "jps-builders.jar")),
            "terminal JPS ABI class `org/jetbrains/jps/cmdline/BuildMain.class` drifted");
  // Removes the first pinned class, which both expected texts name as `BuildMain`. The remaining
  // entries still have wrong bytes, but the missing first class is reported ahead of them.
  drifted.entries.erase(drifted.entries.begin());
  testing::write_file(dir / "jps-builders.jar", testing::build_zip(drifted));
  EXPECT_EQ(error_text(validate_terminal_abi(dir / "jps-builders.jar")),
            "jps-builders.jar is missing terminal ABI class `org/jetbrains/jps/cmdline/BuildMain.class`");
}

}  // namespace
}  // namespace velmora::headless_jps::dynamic_capability
