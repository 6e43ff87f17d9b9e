// VM arguments shown one logical argument per line, quotes and "${name}" placeholders kept whole.

#include "server_settings/vm_arguments_presentation.hpp"

#include <gtest/gtest.h>

namespace velmora::mac {
namespace {

using Arguments = std::optional<std::vector<std::string>>;

TEST(IDEApplicationVMArgumentsPresentation, LogicalArguments) {
  const std::vector<std::pair<std::string, Arguments>> rows{
      {"-Xmx4g  -Dgw.port=8080", Arguments{{"-Xmx4g", "-Dgw.port=8080"}}},
      {"-Da='x y' -Db=\"p q\"", Arguments{{"-Da='x y'", "-Db=\"p q\""}}},
      {"-Dhome=${user home}/x -Dz", Arguments{{"-Dhome=${user home}/x", "-Dz"}}},
      {"-Da='x", std::nullopt},
      {"-Da=\"x", std::nullopt},
      {"-Da=${x", std::nullopt},
      {"", Arguments{std::vector<std::string>{}}},
      {" \t\n", Arguments{std::vector<std::string>{}}},
      {"-Da=} -Db", Arguments{{"-Da=}", "-Db"}}},
      {"-Da\n-Db\t-Dc\u00a0-Dd", Arguments{{"-Da", "-Db", "-Dc", "-Dd"}}},
      {"-Da=\"it's\" -Db='say \"hi\"'", Arguments{{"-Da=\"it's\"", "-Db='say \"hi\"'"}}},
      {"-Da=\"${x\" -Db", Arguments{{"-Da=\"${x\"", "-Db"}}},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(IDEApplicationVMArgumentsPresentation::logicalArguments(text),
                                                      expected)
      << text;
  EXPECT_EQ(IDEApplicationVMArgumentsPresentation::oneArgumentPerLine("-Xmx4g  -Da='x y'"), "-Xmx4g\n-Da='x y'");
  EXPECT_EQ(IDEApplicationVMArgumentsPresentation::oneArgumentPerLine("-Da='x  y"), "-Da='x  y");
}

// A line is one argument: a value with a blank is quoted (not saved as two arguments), a line of
// options stays those options, and an unchanged argument list keeps the file's own text.
TEST(IDEApplicationVMArgumentsPresentation, TextToSave) {
  using IDEApplicationVMArgumentsPresentation::textToSave;
  const struct {
    std::string draft, saved, sent;
  } rows[] = {
      {"-Xmx4g\n-Dm1.note=hello world", "-Xmx4g", "-Xmx4g\n-Dm1.note=\"hello world\""},
      {"-Xmx4g\n-Dm1.note=hello world\n", "-Xmx4g -Dm1.note=\"hello world\"", "-Xmx4g -Dm1.note=\"hello world\""},
      {"--add-opens java.base/java.lang=ALL-UNNAMED", "", "\"--add-opens java.base/java.lang=ALL-UNNAMED\""},
      {"-Xms2g -Xmx8g", "-Xms2g\n-Xmx8g", "-Xms2g\n-Xmx8g"},
      {"-Xms2g -Xmx8g\n-Da=1", "-Xms2g -Xmx8g", "-Xms2g\n-Xmx8g\n-Da=1"},
      {"  -Xms2g\n\n-Xmx8g  ", "-Xms2g   -Xmx8g", "-Xms2g   -Xmx8g"},
      {"-Dpath='a b' c", "", "-Dpath='a b'\nc"},
      {"-Da='x y", "", "-Da='x y"},
      {"", "-Xmx4g", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(textToSave(row.draft, row.saved), row.sent) << row.draft;
}

}  // namespace
}  // namespace velmora::mac
