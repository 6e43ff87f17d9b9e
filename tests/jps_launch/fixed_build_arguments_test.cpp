/*
 * Checks the full command line that FixedArguments renders for a standalone builder process. The
 * fixture keeps every input as a member and render() assembles them anew on each call, so a test
 * changes a member and renders again. One test pins arguments by position and finds which of them
 * vary between calls. The other probes the limits on count, size and encoding.
 */
#include "jps_launch/fixed_build_arguments.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velmora::headless_jps::fixed_build_arguments {
namespace {

namespace fs = std::filesystem;

class HeadlessJpsFixedBuildArguments : public ::testing::Test {
 protected:
  HeadlessJpsFixedBuildArguments() {
    metadata_.app_code = "cc";
    metadata_.app_version = "10";
    metadata_.app_group_id = "com.zedorizid.cc";
    metadata_.platform_version = "1";
    metadata_.pcf_generate_test_stubs = "ALL";
    metadata_.display_properties_directory = "/p/modules/configuration/config/locale";
    metadata_.codegen_locale = "en-US";
    metadata_.user_language = "en";
    metadata_.user_country = "US";
    metadata_.build_process_heap_mebibytes = 3072;
    metadata_.customer_build = true;
    metadata_.compile_tests = false;
    metadata_.pcf_ignore_errors = true;
  }
  Result<std::vector<std::string>> render(const std::vector<fs::path>& classpath,
                                          const std::vector<std::string>& extra = {}) const {
    // The fields are filled by position and the first twelve are all paths, so two of them in the
    // wrong order could still compile. Keep this list in step with the declaration.
    const FixedArguments arguments{java_, root_, ide_, config_, plugins_,  options_, system_,
                                   temp_, log_,  jna_, jbr_,    launcher_, version_, metadata_};
    return arguments.render(classpath, extra);
  }
  fs::path java_ = "/jdk/bin/java", root_ = "/p", ide_ = "/ide", config_ = "/p/.idea/settings/config",
           plugins_ = "/p/studio/plugins", options_ = "/p/.idea/settings/config/options",
           system_ = "/p/.idea/settings/system/compile-server", temp_ = "/p/data/_temp_", log_ = "/p/log",
           jna_ = "/ide/lib/jna/amd64", jbr_ = "/ide/jbr/Contents/Home", launcher_ = "/ide/launcher.jar";
  std::string version_ = "21.0.4";
  BuildProcessMetadata metadata_;
};

TEST_F(HeadlessJpsFixedBuildArguments, RendersTheCommandLine) {
  const auto first = render({"/ide/lib/a.jar", "/ide/lib/b.jar"});
  ASSERT_TRUE(first) << first.error().text();
  // The other checks index into this list, so a new or removed argument shifts the positions below
  // it. Here 41 to 47 run from -classpath to the port, 48 is a value that varies and 49 is the
  // system directory.
  ASSERT_EQ(first->size(), 50U);
  EXPECT_EQ((*first)[0], "/jdk/bin/java");
  EXPECT_EQ((*first)[1], "-Xmx3072m");
  EXPECT_EQ((*first)[32], "-Dapp.customerBuild=true");
  // The directory is rendered as a file: location, with a trailing slash that the input does not
  // have.
  EXPECT_EQ((*first)[35], "-Dcodegen.displayProperties.location=file:/p/modules/configuration/config/locale/");
  EXPECT_EQ((*first)[37], "-Dgosu.compile.tests=false");
  EXPECT_EQ((*first)[40], "-Dide.propagate.context=false");
  EXPECT_EQ(std::vector<std::string>(first->begin() + 41, first->end() - 2),
            (std::vector<std::string>{"-classpath", "/ide/launcher.jar", "org.jetbrains.jps.cmdline.Launcher",
                                      "/ide/lib/a.jar:/ide/lib/b.jar", "org.jetbrains.jps.cmdline.BuildMain",
                                      "127.0.0.1", "1"}));
  EXPECT_EQ(first->back(), "/p/.idea/settings/system/compile-server");

  const auto second = render({"/ide/lib/a.jar", "/ide/lib/b.jar"});
  ASSERT_TRUE(second);
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < first->size(); ++i) {
    if ((*first)[i] != (*second)[i]) differing.push_back(i);
  }
  // Equal inputs must agree everywhere except at these three positions, which are made anew for
  // each call. Position 33 is the session property, whose value has 36 characters.
  EXPECT_EQ(differing, (std::vector<std::size_t>{13, 33, 48}));
  EXPECT_EQ((*first)[33].size(), std::string("-Dsession.id=").size() + 36);

  // The dynamic property and then the extra arguments take positions 41 to 43, where -classpath
  // began without them. They have to precede the main class, since java passes whatever follows it
  // to the program.
  metadata_.dynamic_compile_property = "-Dgosu.doNotCompile=true";
  const auto dynamic = render({"/a.jar"}, {"-Dx=1", "--add-opens=a/b=ALL-UNNAMED"});
  ASSERT_TRUE(dynamic);
  EXPECT_EQ(std::vector<std::string>(dynamic->begin() + 41, dynamic->begin() + 44),
            (std::vector<std::string>{"-Dgosu.doNotCompile=true", "-Dx=1", "--add-opens=a/b=ALL-UNNAMED"}));

  java_ = fs::path("/jdk/bin/\xffjava");
  // The invalid byte in the java path becomes U+FFFD, whose UTF-8 form is EF BF BD. A classpath
  // entry with such a byte is refused instead.
  EXPECT_EQ((*render({"/a.jar"}))[0], "/jdk/bin/\xEF\xBF\xBDjava");
}

TEST_F(HeadlessJpsFixedBuildArguments, Bounds) {
  const std::string count = "fixed compiler argument inputs exceed their count bound";
  // An empty classpath breaks the count bound just as 257 entries do, so 1 to 256 are allowed,
  // along with up to 448 extra arguments. Repeated entries count separately.
  EXPECT_EQ(render({}).error().text(), count);
  EXPECT_EQ(render(std::vector<fs::path>(257, "/a.jar")).error().text(), count);
  EXPECT_EQ(render({"/a.jar"}, std::vector<std::string>(449, "-Dx")).error().text(), count);
  EXPECT_TRUE(render(std::vector<fs::path>(256, "/a.jar"), std::vector<std::string>(448, "-Dx")));
  EXPECT_EQ(render({"/a:b.jar"}).error().text(),
            "cannot encode standalone JPS builder classpath: entry `/a:b.jar` contains the path-list separator `:`");
  EXPECT_EQ(render({fs::path("/\xff.jar")}).error().text(), "standalone JPS builder classpath is not UTF-8");
  // This is one argument of 4 * 1024 * 1024 bytes, so the count bound is met and the byte bound
  // alone refuses it.
  EXPECT_EQ(render({"/a.jar"}, {std::string(4'194'304, 'x')}).error().text(),
            "fixed compiler argument inputs exceed their byte bound");
}

}  // namespace
}  // namespace velmora::headless_jps::fixed_build_arguments
