/*
 * Checks the text handling between IntelliJ run settings and the processes started from them. It
 * covers splitting and joining arguments, expanding macros, trimming quotes and redacting secrets
 * in reports. It also covers building commands for the gwb wrapper, recognising such a command
 * again later, and reading options from external tool XML.
 */
#include "commands/launch/command_text.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::commands {
namespace {

using Args = std::vector<std::string>;

// Repeated blanks separate once and blank input gives an empty list. An open quote is an error
// that quotes the whole input, not a guess at where the argument ends.
TEST(SplitCommandArguments, QuotesEscapesAndBlanks) {
  EXPECT_EQ(*split_command_arguments("a   b"), (Args{"a", "b"}));
  EXPECT_EQ(*split_command_arguments(R"(-Da="x y" "" c)"), (Args{"-Da=x y", "c"}));
  EXPECT_EQ(*split_command_arguments(R"(a\"b c\d)"), (Args{"a\"b", "c\\d"}));
  EXPECT_EQ(*split_command_arguments(" \t "), Args{});
  const auto unmatched = split_command_arguments(R"(a "b)");
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().text(), R"(unsupported IntelliJ argument string with unmatched double quote: a "b)");
}

TEST(CommandText, MacroDetectionEnvAppendAndReportRedaction) {
  EXPECT_TRUE(contains_unresolved_intellij_macro("a${b}"));
  EXPECT_TRUE(contains_unresolved_intellij_macro("x$NAME$y"));
  // A slash between the dollars keeps the text from being read as a macro name, as a path may
  // contain such characters.
  EXPECT_FALSE(contains_unresolved_intellij_macro("$NAME/x$"));
  EXPECT_FALSE(contains_unresolved_intellij_macro("end$"));
  EXPECT_FALSE(contains_unresolved_intellij_macro("$$ then $REAL$"));
  // A blank old value is replaced, so no leading space is left; a real one is kept in front with
  // one space.
  EXPECT_EQ(append_env_value(std::string(" "), "-Xmx1024m"), "-Xmx1024m");
  EXPECT_EQ(append_env_value(std::string("-Da=1"), "-Xmx1024m"), "-Da=1 -Xmx1024m");

  process::CommandSpec spec("java");
  spec.args = {"-Dstop.key=secret", "--password", "hunter2", "a b", ""};
  EXPECT_EQ(format_command_for_report(spec), "java -Dstop.key=<redacted> --password <redacted> 'a b' ''");
}

// The file's mode decides: 0644 goes through /bin/sh with the path as its argument, 0755 makes the
// wrapper the program with no arguments.
TEST(GwbCommandSpec, ExecutableWrapperRunsDirectlyOtherwiseThroughTheShell) {
  testing::TempDir root;
  EXPECT_EQ(gwb_command_spec(root.path()).program, "/bin/sh");
  EXPECT_EQ(gwb_command_spec(root.path()).args, Args{(root.path() / "./gwb").string()});
  testing::write_file(root / "gwb", "#!/bin/sh\n", 0644);
  EXPECT_EQ(gwb_command_spec(root.path()).args, Args{(root.path() / "gwb").string()});
  testing::write_file(root / "gwb", "#!/bin/sh\n", 0755);
  EXPECT_EQ(gwb_command_spec(root.path()).program, (root.path() / "gwb").string());
  EXPECT_TRUE(gwb_command_spec(root.path()).args.empty());
}

TEST(IntellijExpansion, MacrosFileUrlsAndBackslashesAfterTheProjectDirectory) {
  EXPECT_EQ(expand_intellij_value("file://$PROJECT_DIR$/modules", "/p", "Server"), "/p/modules");
  EXPECT_EQ(expand_intellij_value("$PROJECT_DIR$\\config", "/p", "Server"), "/p/config");
  // Dollars escaped with a backslash are still expanded, and both macros in one text are replaced.
  EXPECT_EQ(expand_intellij_value("\\$ProjectFileDir\\$/x $ConfigurationName$", "/p", "Server"), "/p/x Server");
  // The checked form fails on a macro it does not know. Its last argument is only a label for the
  // message, here the Application working directory.
  EXPECT_EQ(
      expand_intellij_value_checked("$MODULE_DIR$/x", "/p", "Server", "Application working directory").error().text(),
      "unresolved IntelliJ macro in Application working directory: $MODULE_DIR$/x");
  // A relative result is placed below the project directory, while an absolute one is kept.
  EXPECT_EQ(*expand_intellij_path_checked("modules", "/p", "Server", "w"), std::filesystem::path("/p/modules"));
  EXPECT_EQ(*expand_intellij_path_checked("/abs", "/p", "Server", "w"), std::filesystem::path("/abs"));
}

TEST(CommandText, QuoteTrimmingShellSpecAndGwbRecognition) {
  // Outer blanks go first, then one matching pair of quotes; the inner quotes stay. Mixed quotes
  // are no pair, and a lone quote is too short to be one.
  EXPECT_EQ(trim_matching_quotes("  \"a 'b'\" "), "a 'b'");
  EXPECT_EQ(trim_matching_quotes("'a\""), "'a\"");
  EXPECT_EQ(trim_matching_quotes("'"), "'");
  EXPECT_EQ(trim_matching_quotes("''"), "");
  const process::CommandSpec shell = shell_spec("echo hi", "/w");
  EXPECT_EQ(shell.program, "/bin/sh");
  EXPECT_EQ(shell.args, (Args{"-lc", "echo hi"}));
  EXPECT_EQ(shell.cwd, std::filesystem::path("/w"));

  testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  process::CommandSpec direct = gwb_command_spec(root);            // no wrapper: "/bin/sh {root}/./gwb"
  EXPECT_EQ(command_spec_project_gwb_root(direct), std::nullopt);  // no working directory
  direct.cwd = root;
  EXPECT_EQ(command_spec_project_gwb_root(direct), root);
  // Here gwb is only text inside the "-lc" command, so it is not recognised even though the
  // working directory is set.
  process::CommandSpec other = shell_spec("gwb", root);
  EXPECT_EQ(command_spec_project_gwb_root(other), std::nullopt);
  // A shell with no arguments has no wrapper path to look at and must be handled without reading
  // one.
  process::CommandSpec bare("/bin/sh");
  bare.cwd = root;
  EXPECT_EQ(command_spec_project_gwb_root(bare), std::nullopt);
}

TEST(CommandText, ExternalToolOptionsTheFirstNamedOptionDecides) {
  // The document sets one trap for each lookup: a COMMAND nested in exec ahead of the direct one,
  // a valueless PARAMETERS before a filled one, and a WORKING_DIRECTORY on an element that is not
  // an option. Only option elements directly below the tool count.
  const auto document = xml_metadata::parse(
      R"(<tool name="Deploy"><exec><option name="COMMAND" value="nested"/></exec>)"
      R"(<option name="PARAMETERS"/><option name="PARAMETERS" value="later"/>)"
      R"(<other name="WORKING_DIRECTORY" value="not an option"/>)"
      R"(<option name="COMMAND" value="$PROJECT_DIR$/gwb"/><option name="COMMAND" value="second"/></tool>)");
  ASSERT_TRUE(document);
  const xml_metadata::Node tool = document->root_element();
  EXPECT_EQ(read_external_tool_option(tool, "COMMAND"), "$PROJECT_DIR$/gwb");
  EXPECT_EQ(read_external_tool_option(tool, "PARAMETERS"), std::nullopt);  // the first has no value
  EXPECT_EQ(read_external_tool_option(tool, "WORKING_DIRECTORY"), std::nullopt);
  // Option names are matched with their case.
  EXPECT_EQ(read_external_tool_option(tool, "command"), std::nullopt);
}

}  // namespace
}  // namespace velmora::commands
