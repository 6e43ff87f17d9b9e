/*
 * Checks the parsers that turn project settings into heap sizes in MiB: org.gradle.jvmargs from
 * gradle.properties text, BUILD_PROCESS_HEAP_SIZE from compiler.xml, and the optional
 * custDistStudioBuildProcessHeapSize property. Each parser gets the text and a path as separate
 * arguments, and the path shows up in the messages. The refusal tables compare whole messages, so
 * they fix the wording and, where an input breaks two rules, the rule that is reported.
 */
#include "build_memory_policy/heap_settings.hpp"

#include <gtest/gtest.h>

#include "build_memory_policy/project_fixture.hpp"

namespace velmora::build_memory_policy {
namespace {

// No such file has to exist, since the parsers work on the text they are given.
const std::filesystem::path kPath = "/p/gradle.properties";
const std::string kLabel = "org.gradle.jvmargs in `/p/gradle.properties`";

TEST(GradleJvmMemoryConfiguration, ValuesAndDefaults) {
  // An absent property yields the whole default argument string, but a present one without -Xmx
  // keeps its own text and gets -Xmx512m appended; an empty value becomes just -Xmx512m with no
  // leading space. Quotes and trailing blanks survive unchanged. A continued line loses the
  // indentation of its second part, while the blank before the backslash stays and separates the
  // two options.
  const struct {
    std::string_view text;
    std::string_view arguments;
    std::uint64_t heap;
  } cases[] = {
      {"a=b\n", kGradleDefaultJvmArguments, 512},
      {"org.gradle.jvmargs=-Xmx2g\n", "-Xmx2g", 2048},
      {"org.gradle.jvmargs=-Xms256m -Dfile.encoding=UTF-8\n", "-Xms256m -Dfile.encoding=UTF-8 -Xmx512m", 512},
      {"org.gradle.jvmargs=\n", "-Xmx512m", 512},
      {"org.gradle.jvmargs=-Xms2g -Xmx2g  \n", "-Xms2g -Xmx2g  ", 2048},
      {"org.gradle.jvmargs=-Xmx2g \\\n    -Xms1g\n", "-Xmx2g -Xms1g", 2048},
      {"org.gradle.jvmargs=-Xmx1500m -XX:+UseG1GC '-Dx=a b'\n", "-Xmx1500m -XX:+UseG1GC '-Dx=a b'", 1500},
  };
  for (const auto& c : cases) {
    const auto config = parse_gradle_jvm_memory_configuration(c.text, kPath);
    ASSERT_TRUE(config) << c.text << ": " << config.error().text();
    EXPECT_EQ(config->jvm_arguments, c.arguments) << c.text;
    EXPECT_EQ(config->max_heap_mebibytes, c.heap) << c.text;
  }
}

TEST(GradleJvmMemoryConfiguration, RefusalsInOrder) {
  const struct {
    std::string_view text;
    std::string message;
  } cases[] = {
      {"org.gradle.jvmargs=-Xms1g\n", kLabel + " has -Xms greater than its effective -Xmx"},
      {"org.gradle.jvmargs=-Xmx2g -XX:MaxMetaspaceSize=512m\n",
       kLabel + " contains an unsupported memory-sizing JVM option; only one -Xmx and an optional -Xms not greater "
                "than -Xmx are currently modeled"},
      {"org.gradle.jvmargs=-Xmx2g @/tmp/args\n",
       kLabel + " loads indirect JVM options; the referenced content is outside the revalidated project memory epoch"},
      {"org.gradle.jvmargs=-Xmx2g -Xmx3g\n", kLabel + " defines -Xmx more than once"},
      {"org.gradle.jvmargs=-Xms1g -Xms1g -Xmx2g\n", kLabel + " defines -Xms more than once"},
      {"org.gradle.jvmargs=-Xmx2g '-Dx\n", kLabel + " has an unterminated ' quote"},
      {"org.gradle.jvmargs=-Xmx100m\n", "-Xmx in " + kLabel + " must be at least 256 MiB"},
      {"org.gradle.jvmargs=-Xmx2g -Dx=\\u0000\n",
       "org.gradle.jvmargs in `/p/gradle.properties` contains an unsupported NUL character"},
      {"org.gradle.jvmargs=-Xmx2g\norg.gradle.jvmargs=-Xmx2g\n",
       "Zedorizid Gradle properties `/p/gradle.properties` defines org.gradle.jvmargs more than once"},
      {"org.gradle.jvmargs=-Xmx2g\nother=C:\\users\n",
       "Zedorizid Gradle properties `/p/gradle.properties` has an invalid value on line 2: contains a malformed "
       "Unicode escape; expected exactly four hexadecimal digits after `\\u`"},
  };
  for (const auto& c : cases) {
    const auto config = parse_gradle_jvm_memory_configuration(c.text, kPath);
    // Fatal on purpose: error() on the next line is meaningful only for a failed result.
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().text(), c.message) << c.text;
  }
}

TEST(CompilerHeap, TheOneBuildProcessHeapOption) {
  const std::filesystem::path path = "/p/.idea/compiler.xml";
  EXPECT_EQ(*parse_compiler_heap_mebibytes(testing::compiler_xml("2048"), path), 2048u);
  // Blanks around the number are dropped, but a unit suffix is refused, because the setting
  // already counts in MiB.
  EXPECT_EQ(*parse_compiler_heap_mebibytes(testing::compiler_xml(" 2048 "), path), 2048u);
  EXPECT_EQ(parse_compiler_heap_mebibytes(testing::compiler_xml("2048m"), path).error().text(),
            "BUILD_PROCESS_HEAP_SIZE in `/p/.idea/compiler.xml` must be a positive integral MiB value");
  EXPECT_EQ(parse_compiler_heap_mebibytes(testing::compiler_xml("100"), path).error().text(),
            "BUILD_PROCESS_HEAP_SIZE in `/p/.idea/compiler.xml` must be between 256 and 131072 MiB");

  const std::string one_option = "<option name=\"BUILD_PROCESS_HEAP_SIZE\" value=\"700\"/>";
  // Two counts must each be exactly one: components named CompilerConfiguration, and heap options
  // inside that component. A second component is refused even when it is empty, and an option
  // placed directly under the project does not stand in for the component. An option without a
  // value attribute has a message of its own.
  const struct {
    std::string xml;
    std::string message;
  } refusals[] = {
      {"<project><component name=\"CompilerConfiguration\"/></project>",
       "CompilerConfiguration in compiler settings `/p/.idea/compiler.xml` must define exactly one "
       "BUILD_PROCESS_HEAP_SIZE"},
      {"<project><component name=\"CompilerConfiguration\">" + one_option + one_option + "</component></project>",
       "CompilerConfiguration in compiler settings `/p/.idea/compiler.xml` must define exactly one "
       "BUILD_PROCESS_HEAP_SIZE"},
      {"<project><component name=\"CompilerConfiguration\">" + one_option +
           "</component><component name=\"CompilerConfiguration\"/></project>",
       "compiler settings `/p/.idea/compiler.xml` must define exactly one component named CompilerConfiguration"},
      {"<project>" + one_option + "</project>",
       "compiler settings `/p/.idea/compiler.xml` must define exactly one component named CompilerConfiguration"},
      {"<project><component name=\"CompilerConfiguration\"><option name=\"BUILD_PROCESS_HEAP_SIZE\"/></component>"
       "</project>",
       "compiler settings `/p/.idea/compiler.xml` has no value for BUILD_PROCESS_HEAP_SIZE"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(parse_compiler_heap_mebibytes(c.xml, path).error().text(), c.message) << c.xml;
  }
  // An option nested deeper inside the component counts.
  EXPECT_EQ(
      *parse_compiler_heap_mebibytes(
          "<project><component name=\"CompilerConfiguration\"><x>" + one_option + "</x></component></project>", path),
      700u);
  // The document never closes its root element. Only the fixed prefix is compared, which leaves
  // the parser's own detail after it free to vary.
  const auto malformed = parse_compiler_heap_mebibytes("<project>", path);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().text().starts_with("invalid compiler settings `/p/.idea/compiler.xml`: "))
      << malformed.error().text();
}

TEST(ZedorizidBuildProcessHeap, OptionalAndInterpretedAtOnce) {
  // Absence is a successful result holding nullopt, not an error, so callers have to tell "not
  // set" from "unusable".
  EXPECT_EQ(*parse_zedorizid_build_process_heap_mebibytes("a=1\n", kPath), std::nullopt);
  EXPECT_EQ(*parse_zedorizid_build_process_heap_mebibytes("custDistStudioBuildProcessHeapSize=4096\n", kPath),
            std::optional<std::uint64_t>{4096});
  // Two faults compete here: 4g has a suffix, and the key is repeated. The value is interpreted as
  // soon as its line is met, so the bad number is reported before the duplicate is reached.
  EXPECT_EQ(parse_zedorizid_build_process_heap_mebibytes(
                "custDistStudioBuildProcessHeapSize=4g\ncustDistStudioBuildProcessHeapSize=4096\n", kPath)
                .error()
                .text(),
            "custDistStudioBuildProcessHeapSize in `/p/gradle.properties` must be a positive integral MiB value");
  // With two usable values the scan gets as far as the second line, and the repetition is refused
  // although the values agree.
  EXPECT_EQ(parse_zedorizid_build_process_heap_mebibytes(
                "custDistStudioBuildProcessHeapSize=4096\ncustDistStudioBuildProcessHeapSize=4096\n", kPath)
                .error()
                .text(),
            "Zedorizid Gradle properties `/p/gradle.properties` defines custDistStudioBuildProcessHeapSize more than "
            "once");
}

}  // namespace
}  // namespace velmora::build_memory_policy
