/*
 * Checks the helpers that split argument strings, spot unresolved macros, join environment values,
 * print commands for reports and choose how the gwb wrapper is started.
 */
#include "commands/command_text.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandArguments, QuotesEscapesAndBlanks) {
  EXPECT_EQ(*split_command_arguments("a   b"), (Args{"a", "b"}));
  // Quotes may open in the middle of an argument and are removed. The empty pair yields no
  // argument at all, so two remain.
  EXPECT_EQ(*split_command_arguments(R"(-Da="x y" "" c)"), (Args{"-Da=x y", "c"}));
  // A backslash is consumed before a quote but kept before an ordinary letter.
  EXPECT_EQ(*split_command_arguments(R"(a\"b c\d)"), (Args{"a\"b", "c\\d"}));
  EXPECT_EQ(*split_command_arguments(" \t "), Args{});
  const auto unmatched = split_command_arguments(R"(a "b)");
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().text(), R"(unsupported IntelliJ argument string with unmatched double quote: a "b)");
}

TEST(CommandText, MacroDetectionEnvAppendAndReportRedaction) {
  EXPECT_TRUE(contains_unresolved_intellij_macro("a${b}"));
  EXPECT_TRUE(contains_unresolved_intellij_macro("x$NAME$y"));
  EXPECT_FALSE(contains_unresolved_intellij_macro("$NAME/x$"));
  EXPECT_FALSE(contains_unresolved_intellij_macro("end$"));
  // The leading pair of dollars makes the whole text count as free of macros, although $REAL$
  // follows.
  EXPECT_FALSE(contains_unresolved_intellij_macro("$$ then $REAL$"));
  EXPECT_EQ(append_env_value(std::string(" "), "-Xmx1024m"), "-Xmx1024m");
  EXPECT_EQ(append_env_value(std::string("-Da=1"), "-Xmx1024m"), "-Da=1 -Xmx1024m");

  process::CommandSpec spec("java");
  spec.args = {"-Dstop.key=secret", "--password", "hunter2", "a b", ""};
  // The value is hidden both after "=" and in the argument that follows --password; an empty
  // argument stays visible as ''.
  EXPECT_EQ(format_command_for_report(spec), "java -Dstop.key=<redacted> --password <redacted> 'a b' ''");
}

TEST(GwbCommandSpec, ExecutableWrapperRunsDirectlyOtherwiseThroughTheShell) {
  testing::TempDir root;
  EXPECT_EQ(gwb_command_spec(root.path()).program, "/bin/sh");
  // With no wrapper on disk the path keeps its "./" part, and a later existing file gives the
  // plain path.
  EXPECT_EQ(gwb_command_spec(root.path()).args, Args{(root.path() / "./gwb").string()});
  testing::write_file(root / "gwb", "#!/bin/sh\n", 0644);
  EXPECT_EQ(gwb_command_spec(root.path()).args, Args{(root.path() / "gwb").string()});
  testing::write_file(root / "gwb", "#!/bin/sh\n", 0755);
  EXPECT_EQ(gwb_command_spec(root.path()).program, (root.path() / "gwb").string());
  EXPECT_TRUE(gwb_command_spec(root.path()).args.empty());
}

}  // namespace
}  // namespace velmora::commands
