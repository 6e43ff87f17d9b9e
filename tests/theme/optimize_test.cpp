// optimize-theme: theme discovery and names, Markdown extraction, rule prefixing, the minifier,
// and the command on the built engine.

#include "theme/optimize.hpp"

#include <gtest/gtest.h>

#include "process/bounded_output.hpp"
#include "support/temp_dir.hpp"

namespace velmora::theme {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::write_file_creating_parents;

TEST(ThemeOptimize, NamesAndDiscovery) {
  // A CSS identifier cannot start with a digit, or with a hyphen and then a digit, so those names
  // get "theme-" in front. Other characters become one hyphen each: the accented letter is two
  // bytes but gives a single hyphen. The root has no name and falls back to "theme".
  EXPECT_EQ(discovery::theme_name("/p/2024 Theme"), "theme-2024-Theme");
  EXPECT_EQ(discovery::theme_name("/p/-9x"), "theme--9x");
  EXPECT_EQ(discovery::theme_name("/p/Blue_é.x"), "Blue_--x");
  EXPECT_EQ(discovery::theme_name("/"), "theme");

  velmora::testing::TempDir dir;
  const fs::path root = dir.path();
  // Letter case and extra text after "scss" do not prevent a match in "a" and "b", but the ".map"
  // file and the name with a leading underscore in "c" do. The two deep paths sit on either side
  // of the limit of 8 directories.
  for (const char* file : {"a/Customer.SCSS", "a/customer.scss.bak", "b/customer.scsss", "c/customer.scss.map",
                           "c/_customer.scss", "1/2/3/4/5/6/7/8/customer.scss", "1/2/3/4/5/6/7/8/9/customer.scss"}) {
    write_file_creating_parents(root / file, "x");
  }
  fs::create_directories(root / "linked");
  // The link leads back to "a". If it were followed, there would be a fourth result.
  fs::create_directory_symlink(root / "a", root / "linked/through");
  const auto found = discovery::discover_theme_roots(root, 8);
  ASSERT_EQ(found.size(), 3u);
  // The results are in path order, and the two matching files in "a" share one entry.
  EXPECT_EQ(found[0].directory, root / "1/2/3/4/5/6/7/8");
  EXPECT_EQ(found[1].directory, root / "a");
  EXPECT_EQ(found[1].theme_files.size(), 2u);
  EXPECT_EQ(found[2].directory, root / "b");
  EXPECT_EQ(found[2].theme_selector(), "#b");
}

// The input mixes CR LF with LF and has an indented fence. The block's own indentation is trimmed
// from the result.
TEST(ThemeOptimize, MarkdownBlocks) {
  const auto blocks =
      theme_template::extract_css_blocks_from_markdown("# T\r\n```css\r\n  .a{}\r\n```\ntext\n ```\n\n```\n```\n.b{}\n");
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);  // the empty block is dropped, the unterminated one discarded
  EXPECT_EQ((*blocks)[0].css, ".a{}");
  // Text without fences is an error, while fences with nothing between them give an empty list.
  EXPECT_EQ(theme_template::extract_css_blocks_from_markdown("no fences\n").error().text(),
            "template markdown does not contain fenced code blocks");
  EXPECT_TRUE(theme_template::extract_css_blocks_from_markdown("```\n```\n")->empty());
}

TEST(ThemeOptimize, Prefixing) {
  struct Case {
    std::string css;
    std::string expected;
  };
  // Each selector in a list gets the prefix, and one that already has it is not prefixed twice.
  // Rules inside @media and nested rules are prefixed too, but @keyframes and @font-face are
  // copied, since their contents are not selectors. Braces in strings and comments do not end a
  // rule, and an unclosed rule is left as written.
  const std::vector<Case> cases = {
      {".a, .b { color: red }", "#t .a, #t .b{ color: red }"},
      {"#t .c {}", "#t .c{}"},
      {"@media (max-width: 10px) { .a { x: y } }", "@media (max-width: 10px){#t .a{ x: y } }"},
      {"@keyframes spin { from {} to {} }", "@keyframes spin{ from {} to {} }"},
      {"@FONT-FACE { src: x }", "@FONT-FACE{ src: x }"},
      {".a { content: \"{\" } /* } */ .b {}", "#t .a{ content: \"{\" }#t /* } */ .b{}"},
      {".a { .b { c: d } }", "#t .a{#t .b{ c: d } }"},
      {".a { x: y } .b { unclosed", "#t .a{ x: y } .b { unclosed"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(css::prefix_css_fragment(c.css, "#t"), c.expected) << c.css;
}

TEST(ThemeOptimize, Minifier) {
  struct Case {
    std::string css;
    std::string expected;
  };
  // Spaces that carry meaning must survive: around the minus in calc, between "0" and ".5em",
  // before the parenthesis after "and", and inside quotes. Spaces around ">" and "~" go, but those
  // around "+" stay. The no-break space in the last case counts as whitespace.
  const std::vector<Case> cases = {
      {"#t .a, #t .b{ color: red }", "#t .a, #t .b{color:red}"},
      {".a { width: calc(100% - 10px) ; }", ".a{width:calc(100% - 10px);}"},
      {".a /* gone */ { content: \"  /* kept */ \" }", ".a{content: \"  /* kept */ \"}"},
      {".a { margin: 0 .5em; padding: 1px  2px }", ".a{margin:0 .5em;padding:1px 2px}"},
      {"@media screen and (max-width: 10px) { .a{} }", "@media screen and (max-width:10px){.a{}}"},
      {"a > b ~ c + d", "a>b~c + d"},
      {"x\u00a0\n\t y  ", "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(minify::minify_css(c.css, true, true), c.expected) << c.css;
  // Ends with an ideographic space, three bytes in UTF-8, which must be removed whole.
  std::string padded = "a \t\u3000";
  minify::trim_trailing_whitespace(padded);
  EXPECT_EQ(padded, "a");
}

TEST(ThemeOptimize, CommandOnTheEngine) {
  velmora::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  write_file_creating_parents(root / "themes/2024 Theme/customer.scss", "x");
  write_file_creating_parents(root / "themes/blue/customer.scss", "x");
  write_file_creating_parents(root / "template.md",
                              "```css\n.a, .b { color : red }\n```\n\n```\n@media print { .c { d: e } }\n```\n");
  // A link planted where an output goes is refused, not written through.
  write_file_creating_parents(root / "outside.css", "mine");
  fs::create_symlink(root / "outside.css", root / "themes/blue/blue.optimized.css");

  process::CommandSpec spec(velmora::testing::engine_path().string());
  spec.args = {"optimize-theme", "--project-root", root.string()};
  // Points the engine at the test's own template and home, so files of the real user do not affect
  // the outcome.
  spec.env["ZEDORIZID_THEME_TEMPLATE_PATH"] = (root / "template.md").string();
  spec.env["HOME"] = root.string();
  auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(60), 1 << 20, 1 << 20);
  ASSERT_TRUE(ran);
  // The planted link makes the run fail, yet the other theme is still written, as the next check
  // shows.
  EXPECT_EQ(ran->exit_code, 1);
  // The two template blocks are joined by one blank line, and the file has no final line end.
  EXPECT_EQ(read_file(root / "themes/2024 Theme/theme-2024-Theme.optimized.css"),
            "#theme-2024-Theme .a, #theme-2024-Theme .b{color:red}\n\n@media print{#theme-2024-Theme .c{d:e}}");
  EXPECT_EQ(read_file(root / "outside.css"), "mine");

  // With the link gone the same command succeeds, and the output left by the first run for the
  // other theme does not stop it.
  fs::remove(root / "themes/blue/blue.optimized.css");
  ran = process::run_bounded_process_output(spec, std::chrono::seconds(60), 1 << 20, 1 << 20);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->stderr_bytes;
  EXPECT_EQ(ran->stdout_bytes, "");
  EXPECT_EQ(read_file(root / "themes/blue/blue.optimized.css"), "#blue .a, #blue .b{color:red}\n\n@media print{#blue .c{d:e}}");

  // A template that cannot be read fails the whole run, with the system's error on stderr.
  spec.env["ZEDORIZID_THEME_TEMPLATE_PATH"] = (root / "missing.md").string();
  ran = process::run_bounded_process_output(spec, std::chrono::seconds(60), 1 << 20, 1 << 20);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 1);
  EXPECT_NE(ran->stderr_bytes.find("io error: No such file or directory"), std::string::npos) << ran->stderr_bytes;
}

}  // namespace
}  // namespace velmora::theme
