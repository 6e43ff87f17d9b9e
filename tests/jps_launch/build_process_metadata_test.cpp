/*
 * Checks how the metadata of a build process is read from a project tree, and how the JNA library
 * directory of an IDE is found. The fixture writes a complete project that resolves; a test then
 * overwrites single files and looks at the record or at the message from error(). Which of two
 * faults is reported is part of the tested behaviour, so the order of the checks matters. The JNA
 * tests work on small directories, on a listing padded with extra paths, and on a budget that
 * limits entries and bookkeeping bytes.
 */
#include "jps_launch/build_process_metadata.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// A full set of accepted attributes. COMPILE_ALL adds no JVM property, and ExcludeTestsFromCompile
// is inverted on the way in: "false" here becomes compile_tests == true.
constexpr std::string_view kGosu =
    R"(GenPCFStubs="ALL_STUBS" DynamicGosuCompile="COMPILE_ALL" ExcludeTestsFromCompile="false" SuppressPCFErrors="true")";

// A Zedorizid project with every file the metadata reads.
class HeadlessJpsBuildProcessMetadata : public ::testing::Test {
 protected:
  // Also called by hand from ProjectProperties to put the files back between cases, so it has to
  // work on a tree that is already there.
  void SetUp() override {
    // Canonical, because tests compare resolved paths and messages with paths built from root_.
    root_ = fs::canonical(dir_.path());
    gosu(kGosu);
    write("modules/configuration/product.properties", "product.code=cc\n");
    write("project-version.properties", "version=10.2.0\nplatform-version=2024.3\n");
    // Holds no StudioSettings component, so the locale falls back to en-US.
    write(".idea/settings/config/options/studio_settings.xml", "<application/>");
    fs::create_directories(root_ / "modules/configuration/config/locale");
    modules({"configuration", "base"});
  }
  void write(const std::string& relative, std::string_view text) {
    fs::create_directories((root_ / relative).parent_path());
    testing::write_file(root_ / relative, text);
  }
  // Replaces the whole settings file. An attribute that the caller leaves out is therefore really
  // missing and does not keep its value from kGosu.
  void gosu(std::string_view attributes) {
    write(".idea/gosu_compiler.xml",
          fmt::format(R"(<project><component name="GosuCompilerSettings" {}/></project>)", attributes));
  }
  void language(std::string_view value) {
    write(".idea/settings/config/options/studio_settings.xml",
          fmt::format(R"(<application><component name="StudioSettings" Language="{}"/></application>)", value));
  }
  // Writes a module file for each name and a registry that lists them. Files from an earlier call
  // stay on disk but no longer count, since the registry decides which modules exist.
  void modules(const std::vector<std::string>& names) {
    std::string entries;
    for (const std::string& name : names) {
      write(fmt::format("modules/{0}/{0}.iml", name), "<module/>");
      entries += fmt::format(R"(<module filepath="$PROJECT_DIR$/modules/{0}/{0}.iml"/>)", name);
    }
    registry(entries);
  }
  // Takes raw module elements, so a test can write entries that modules() would not produce, such
  // as one without a filepath.
  void registry(const std::string& entries) {
    write(".idea/modules.xml", "<project><component><modules>" + entries + "</modules></component></project>");
  }
  // Gives the failure text, or "resolved" when nothing failed, so that a missed refusal is visible
  // in the comparison.
  std::string error() {
    const auto metadata = build_process_metadata::resolve(root_, 2048);
    return metadata ? std::string("resolved") : metadata.error().text;
  }
  testing::TempDir dir_;
  fs::path root_;
};

// The untouched fixture must resolve, or the failure cases below would prove nothing. The group id
// is built from the app code, and the fallback locale en-US is split into the language en and the
// country US.
TEST_F(HeadlessJpsBuildProcessMetadata, ResolvesTheRecord) {
  const auto metadata = build_process_metadata::resolve(root_, 2048);
  ASSERT_TRUE(metadata) << metadata.error().text;
  EXPECT_EQ(metadata->app_code, "cc");
  EXPECT_EQ(metadata->app_version, "10.2.0");
  EXPECT_EQ(metadata->app_group_id, "com.zedorizid.cc");
  EXPECT_EQ(metadata->platform_version, "2024.3");
  EXPECT_EQ(metadata->pcf_generate_test_stubs, "ALL_STUBS");
  EXPECT_EQ(metadata->display_properties_directory, root_ / "modules/configuration/config/locale");
  EXPECT_EQ(metadata->codegen_locale, "en-US");
  EXPECT_EQ(metadata->user_language, "en");
  EXPECT_EQ(metadata->user_country, "US");
  EXPECT_FALSE(metadata->dynamic_compile_property);
  EXPECT_EQ(metadata->build_process_heap_mebibytes, 2048U);
  EXPECT_EQ(metadata->module_names, (std::set<std::string>{"base", "configuration"}));
  EXPECT_TRUE(metadata->customer_build);
  EXPECT_TRUE(metadata->compile_tests);
  EXPECT_TRUE(metadata->pcf_ignore_errors);
}

TEST_F(HeadlessJpsBuildProcessMetadata, VersionsGroupIdsAndLocales) {
  write("modules/configuration/product.properties", "product.code=px\n");
  write("project-version.properties", "project-version=9.0\nplatform-version=1\n");
  language("fr_ca");
  modules({"base"});
  auto metadata = build_process_metadata::resolve(root_, 512);
  ASSERT_TRUE(metadata) << metadata.error().text;
  // The suffix is not always the app code: px gives pl, while cc in the test above gives cc. The
  // app code itself stays px.
  EXPECT_EQ(metadata->app_group_id, "com.zedorizid.pl");
  EXPECT_EQ(metadata->app_code, "px");
  EXPECT_EQ(metadata->app_version, "9.0");
  // The locale is kept as written and only the derived parts are normalised: fr_ca gives the
  // language fr and the country CA in upper case.
  EXPECT_EQ(metadata->codegen_locale, "fr_ca");
  EXPECT_EQ(metadata->user_language, "fr");
  EXPECT_EQ(metadata->user_country, "CA");
  EXPECT_FALSE(metadata->customer_build);

  // With both keys present, version=9.1 wins over project-version=9.0; the earlier file had only
  // the latter, and it was used. An explicit groupId replaces the one derived from the product
  // code.
  write("project-version.properties", "groupId=org.v\nproject-version=9.0\nversion=9.1\nplatform-version=1\n");
  // A component without a Language attribute gives the same en-US fallback as having no component.
  write(".idea/settings/config/options/studio_settings.xml",
        R"(<application><component name="StudioSettings"/></application>)");
  metadata = build_process_metadata::resolve(root_, 512);
  ASSERT_TRUE(metadata) << metadata.error().text;
  EXPECT_EQ(metadata->app_version, "9.1");
  EXPECT_EQ(metadata->app_group_id, "org.v");
  EXPECT_EQ(metadata->codegen_locale, "en-US");

  // enUS has no separator, en_USA has a three-letter country and e-US a one-letter language. The
  // last also shows that a hyphen separates the parts as an underscore does. The 33 letters have
  // no separator either, yet they get a different message, so that check comes before the split.
  const std::map<std::string, std::string> locales = {
      {"enUS", "Studio codegen locale must include language and country"},
      {"en_USA", "Studio codegen locale is outside the standalone JPS manifest"},
      {"e-US", "Studio codegen locale is outside the standalone JPS manifest"},
      {std::string(33, 'a'), "Studio codegen locale is ambiguous"},
  };
  for (const auto& [value, expected] : locales) {
    language(value);
    EXPECT_EQ(error(), expected) << value;
  }
  // Two components are ambiguous even when they name the same locale.
  write(
      ".idea/settings/config/options/studio_settings.xml",
      R"(<a><component name="StudioSettings" Language="en_US"/><component name="StudioSettings" Language="en_US"/></a>)");
  EXPECT_EQ(error(), "Studio codegen locale is ambiguous");
}

TEST_F(HeadlessJpsBuildProcessMetadata, GosuSettings) {
  // Each of these values turns into a JVM property of its own. The attributes written in the loop
  // also reverse both booleans of kGosu, which covers the other half of the mapping.
  const std::map<std::string, std::string> dynamic = {
      {"DO_NOT_COMPILE_GOSU", "-Dgosu.doNotCompile=true"},
      {"COMPILE_ALL_BUT_PCF_EXPRESSIONS", "-Dpcf.doNotCompileExpressions=true"},
  };
  for (const auto& [value, property] : dynamic) {
    gosu(fmt::format(
        R"(GenPCFStubs="X" DynamicGosuCompile="{}" ExcludeTestsFromCompile="true" SuppressPCFErrors="false")", value));
    const auto metadata = build_process_metadata::resolve(root_, 512);
    ASSERT_TRUE(metadata) << metadata.error().text;
    EXPECT_EQ(metadata->dynamic_compile_property, property);
    EXPECT_FALSE(metadata->compile_tests);
    EXPECT_FALSE(metadata->pcf_ignore_errors);
  }
  // The order of the checks shows in these cases. The first two lack both booleans, but
  // GenPCFStubs is reported. The fourth has two bad booleans, and ExcludeTestsFromCompile is named
  // before SuppressPCFErrors. Values are case-sensitive: "all", "compile_all" and "TRUE" are
  // refused, while a single capital letter is enough for GenPCFStubs.
  const std::map<std::string, std::string> refused = {
      {R"(GenPCFStubs="all" DynamicGosuCompile="COMPILE_ALL")", "Gosu GenPCFStubs is missing or invalid"},
      {R"(DynamicGosuCompile="COMPILE_ALL")", "Gosu GenPCFStubs is missing or invalid"},
      {R"(GenPCFStubs="A" DynamicGosuCompile="compile_all")", "Gosu DynamicGosuCompile is missing or invalid"},
      {R"(GenPCFStubs="A" ExcludeTestsFromCompile="TRUE" SuppressPCFErrors="x" DynamicGosuCompile="COMPILE_ALL")",
       "Gosu compiler setting `ExcludeTestsFromCompile` is missing or invalid"},
      {R"(GenPCFStubs="A" ExcludeTestsFromCompile="true" DynamicGosuCompile="COMPILE_ALL")",
       "Gosu compiler setting `SuppressPCFErrors` is missing or invalid"},
  };
  for (const auto& [attributes, expected] : refused) {
    gosu(attributes);
    EXPECT_EQ(error(), expected) << attributes;
  }
  // The second component is nested one level deeper, inside <x>, so the count has to cover the
  // whole document and not only the children of the root.
  write(".idea/gosu_compiler.xml", fmt::format(R"(<p><component name="GosuCompilerSettings" {0}/><x><component )"
                                               R"(name="GosuCompilerSettings" {0}/></x></p>)",
                                               kGosu));
  EXPECT_EQ(error(), "Gosu compiler settings must contain one GosuCompilerSettings component");
  // The element is never closed, so parsing fails. Only the prefix is compared, which leaves the
  // parser's own wording free to change.
  write(".idea/gosu_compiler.xml", "<p>");
  EXPECT_TRUE(error().starts_with("invalid Gosu compiler settings: ")) << error();

  // A bad boolean is reported only after the later steps resolved: their failure comes first.
  gosu(R"(GenPCFStubs="A" ExcludeTestsFromCompile="TRUE" SuppressPCFErrors="true" DynamicGosuCompile="COMPILE_ALL")");
  // The bad boolean is still in the settings file, so two faults compete and the directory has to
  // win.
  fs::remove_all(root_ / "modules/configuration/config/locale");
  EXPECT_TRUE(error().starts_with("cannot resolve Zedorizid display-properties directory")) << error();
}

TEST_F(HeadlessJpsBuildProcessMetadata, ProjectProperties) {
  // The app code fails once for a space and once for its length of 257. A file with only
  // platform-version lacks both version and project-version, which gives the message about the
  // project version.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"modules/configuration/product.properties", "other=1\n", "JPS metadata is missing `product.code`"},
      {"modules/configuration/product.properties", "product.code=a b\n",
       "Zedorizid app code is outside the standalone JPS manifest"},
      {"modules/configuration/product.properties", "product.code=" + std::string(257, 'c'),
       "Zedorizid metadata `app.code` is invalid"},
      {"project-version.properties", "platform-version=1\n", "Zedorizid project version is missing"},
      {"project-version.properties", "version=1\n", "JPS metadata is missing `platform-version`"},
  };
  for (const auto& [file, text, expected] : cases) {
    // Undoes the previous case. Without it, the broken product.properties of the first three cases
    // would still be there when the last two spoil project-version.properties.
    SetUp();
    write(file, text);
    EXPECT_EQ(error(), expected) << text;
  }
  SetUp();
  // The file gets a single backslash before the newline. In a properties file that joins the next
  // line to the value, and such joining is refused instead of being read as part of the version.
  write("project-version.properties", "version=1\\\n");
  EXPECT_EQ(error(), fmt::format("JPS metadata properties `{}`: metadata properties use an unsupported continuation",
                                 (root_ / "project-version.properties").string()));
  fs::remove(root_ / "project-version.properties");
  const auto missing = build_process_metadata::resolve(root_, 1);
  ASSERT_FALSE(missing);
  // The class tells a file that cannot be read apart from one whose content is wrong.
  EXPECT_EQ(missing.error().failure_class, build_process_metadata::Failure::Class::Unreadable);
}

TEST_F(HeadlessJpsBuildProcessMetadata, ModuleRegistry) {
  // Both files exist, so the a.txt case fails for its extension and not because the file is
  // absent.
  write("modules/a/a.txt", "x");
  write("modules/a/a.iml", "<module/>");
  // The path cases differ in small ways. A ".." or "." segment is an unsafe shape, but the doubled
  // slash in modules//a/a.iml is tolerated; that entry is then refused because it names module `a`
  // a second time.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "IntelliJ module registry has an invalid module count"},
      {R"(<module/>)", "IntelliJ module registry entry has no filepath"},
      {R"(<module filepath="$MODULE_DIR$/a.iml"/>)", "IntelliJ module filepath is not project-relative"},
      {R"(<module filepath="$PROJECT_DIR$/../x/a.iml"/>)", "IntelliJ module filepath has an unsafe shape"},
      {R"(<module filepath="$PROJECT_DIR$/modules/./a/a.iml"/>)", "IntelliJ module filepath has an unsafe shape"},
      {R"(<module filepath="$PROJECT_DIR$/modules/a/a.txt"/>)",
       "IntelliJ module file escapes the project or is not an IML file"},
      {R"(<module filepath="$PROJECT_DIR$/modules/a/a.iml"/><module filepath="$PROJECT_DIR$/modules//a/a.iml"/>)",
       "IntelliJ module `a` is declared more than once"},
  };
  for (const auto& [entries, expected] : refused) {
    registry(entries);
    const auto names = build_process_metadata::module_names(root_);
    ASSERT_FALSE(names) << entries;
    EXPECT_EQ(names.error().text, expected);
  }
  // The link has an .iml name and lies inside the project, so only resolving it reveals that the
  // file is outside.
  const testing::TempDir outside;
  testing::write_file(outside.path() / "o.iml", "<module/>");
  fs::create_symlink(outside.path() / "o.iml", root_ / "modules/a/o.iml");
  registry(R"(<module filepath="$PROJECT_DIR$/modules/a/o.iml"/>)");
  EXPECT_EQ(build_process_metadata::module_names(root_).error().text,
            "IntelliJ module file escapes the project or is not an IML file");

  std::string entries;
  // Writes 257 files but registers only m0 to m255. The file for m256 is ready on disk, so when it
  // is added below, only the count of 257 can be the reason for the refusal.
  for (int i = 0; i < 257; ++i) {
    write(fmt::format("m/m{0}.iml", i), "<module/>");
    if (i < 256) entries += fmt::format(R"(<module filepath="$PROJECT_DIR$/m/m{}.iml"/>)", i);
  }
  registry(entries);
  EXPECT_EQ(build_process_metadata::module_names(root_)->size(), 256U);
  registry(entries + R"(<module filepath="$PROJECT_DIR$/m/m256.iml"/>)");
  EXPECT_EQ(build_process_metadata::module_names(root_).error().text,
            "IntelliJ module registry has an invalid module count");
}

// A listing the test controls, over the live file system's directory test.
class ListedInputs final : public jna_boot_path::Inputs {
 public:
  Result<bool> is_directory(const fs::path& path) const override { return live_.is_directory(path); }
  // Adds the extra paths after the live entries, exactly as given. They may be absent, repeated or
  // from another directory, which a real listing would not return. A failed live listing is passed
  // on before the extras are looked up.
  Result<std::vector<fs::path>> children(const fs::path& directory) const override {
    auto entries = TRY(live_.children(directory));
    if (const auto extra = extra_.find(directory); extra != extra_.end()) {
      entries.insert(entries.end(), extra->second.begin(), extra->second.end());
    }
    return entries;
  }
  std::map<fs::path, std::vector<fs::path>> extra_;

 private:
  build_process_metadata::LiveInputs live_;
};

TEST(HeadlessJpsJnaBootPath, OneArchitectureDirectory) {
  const testing::TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  fs::create_directories(home / "lib/jna/amd64");
  // Of the four entries under lib/jna, only amd64 may be found. The others are near misses: a
  // directory without the library, a plain file, and a link to a directory that does hold the
  // library.
  fs::create_directories(home / "lib/jna/empty");
  testing::write_file(home / "lib/jna/amd64/libjnidispatch.so", "x");
  testing::write_file(home / "lib/jna/README", "x");
  const fs::path elsewhere = home / "elsewhere";
  fs::create_directories(elsewhere);
  testing::write_file(elsewhere / "libjnidispatch.so", "x");
  fs::create_directory_symlink(elsewhere, home / "lib/jna/linked");
  const build_process_metadata::LiveInputs live;
  const auto found = jna_boot_path::resolve(live, home);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, home / "lib/jna/amd64");

  // A second real directory with the library makes the choice ambiguous, so nothing is picked by
  // order or by host architecture.
  fs::create_directories(home / "lib/jna/aarch64");
  testing::write_file(home / "lib/jna/aarch64/libjnidispatch.so", "x");
  EXPECT_EQ(jna_boot_path::resolve(live, home).error().text, "IDE JNA architecture is missing or ambiguous");
  fs::remove_all(home / "lib/jna/aarch64");
  // With amd64 gone as well, the linked directory is the only one left that leads to a library,
  // and it still does not count. None and several share one message.
  fs::remove_all(home / "lib/jna/amd64");
  EXPECT_EQ(jna_boot_path::resolve(live, home).error().text, "IDE JNA architecture is missing or ambiguous");

  ListedInputs listed;
  // The live listing already contains this directory, so the extra makes it a duplicate.
  listed.extra_[home / "lib/jna"] = {home / "lib/jna/empty"};
  EXPECT_EQ(jna_boot_path::resolve(listed, home).error().text,
            "IDE JNA listing has an invalid or duplicate directory edge");
  // Exists nowhere and is not a child of lib/jna. The edge message shows that the parent is
  // checked before the path is inspected.
  listed.extra_[home / "lib/jna"] = {home / "lib/gone"};
  EXPECT_EQ(jna_boot_path::resolve(listed, home).error().text,
            "IDE JNA listing has an invalid or duplicate directory edge");
  // This one has the right parent, so it passes the edge check and fails only when it is
  // inspected.
  listed.extra_[home / "lib/jna"] = {home / "lib/jna/gone"};
  EXPECT_TRUE(jna_boot_path::resolve(listed, home).error().text.starts_with("cannot inspect IDE JNA entry: "));
}

TEST(HeadlessJpsJnaBootPath, Bounds) {
  const testing::TempDir dir;
  const fs::path jna = fs::canonical(dir.path());
  for (int i = 0; i < 512; ++i) testing::write_file(jna / fmt::format("f{}", i), "x");
  const build_process_metadata::LiveInputs live;
  // The budget is carried across calls, so it adds up what a whole resolution has listed. 512
  // entries are the most one directory may hold.
  jna_boot_path::Budget budget;
  EXPECT_EQ(jna_boot_path::children(live, jna, budget)->size(), 512U);
  EXPECT_EQ(budget.entries(), 512U);
  testing::write_file(jna / "f512", "x");
  // The 513th file breaks the limit for one directory; the limit for the whole resolution, 4096
  // entries, is far from reached.
  EXPECT_EQ(jna_boot_path::children(live, jna, budget).error().text, "IDE JNA directory exceeds its entry bound");

  jna_boot_path::Budget entries;
  // Lengths of 1 keep the byte cost low, at 4096 x (128 + 4) = 540672, so the entry limit is
  // reached well before the byte limit of 4194304.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(entries.add(1));
  EXPECT_EQ(entries.add(1).error().text(), "IDE JNA resolution exceeds its entry bound");
  jna_boot_path::Budget bytes;
  // An entry costs 128 bytes plus 4 for each unit of length. Here the length is 1048544, and 128 +
  // 4 x 1048544 = 4194304 fills the budget exactly, which is still allowed.
  ASSERT_TRUE(bytes.add((4'194'304 - 128) / 4));
  EXPECT_EQ(bytes.bytes(), 4'194'304U);
  // Even a length of 0 costs the fixed 128 bytes, so nothing more fits.
  EXPECT_EQ(bytes.add(0).error().text(), "IDE JNA resolution exceeds its path bookkeeping bound");
  // With a 64-bit size_t, 4 x the maximum + 128 would wrap round to 124 and look cheap. The
  // addition has to be refused before the arithmetic overflows.
  EXPECT_EQ(jna_boot_path::Budget{}.add(std::numeric_limits<std::size_t>::max()).error().text(),
            "IDE JNA resolution exceeds its path bookkeeping bound");
  // The refused add left the entry count at 1.
  EXPECT_EQ(bytes.entries(), 1U);
}

}  // namespace
}  // namespace velmora::headless_jps
