// Free-text commands: the phrase table, the no-IDE modifier and ";" chains, as one table.

#include "commands/dispatch/command_free_text.hpp"

namespace velmora::commands {
namespace {

using Steps = std::vector<CommandStep>;

// The flags after the label are soft termination allowed and force off. Chains reuse the steps one
// by one, so their order here is also the order expected there.
const Steps kRestart = {step::StopServer{"restart-server", true, false}, step::WaitForServerExit{},
                        step::StartServer{}};

TEST(CommandFreeText, NormalizesWhiteSpaceAndCase) {
  // The no-break space and the em space count as white space too: they are trimmed at the ends and
  // folded to a single space between words.
  EXPECT_EQ(normalize_text(" \u00a0 RESTART\t \u2003Server  \n"), "restart server");
  // Lower-casing has to work beyond ASCII, or the Russian phrases would match only in one
  // spelling.
  EXPECT_EQ(normalize_text("ЗАПУСК Сервера"), "запуск сервера");
  EXPECT_EQ(normalize_text(""), "");
}

TEST(CommandFreeText, PhrasesModifiersAndChainsBecomePlans) {
  // name is the command's debug name when the text is one phrase from the table, with or without
  // the no-IDE modifier. For chains and for validation modifiers it is the trimmed text as typed,
  // case included.
  struct Case {
    std::string text;
    std::string name;
    Steps steps;
  };
  // The no-IDE modifier removes the studio step and keeps the rest, so "start ide" is left with a
  // valid plan of no steps. In a chain it affects its own part only, and empty parts between
  // semicolons are skipped. The validation switch goes before the server start in a clean restart,
  // but ahead of the stop in a plain restart.
  const std::vector<Case> cases = {
      {"  Restart   SERVER ", "RestartServer", kRestart},
      {"ЗАПУСК СЕРВЕРА", "StartServer", {step::StartServer{}}},
      {"start server WITHOUT IDE", "StartServer", {step::StartServer{}}},
      {"clean restart ide bypass ide",
       "CleanRestartIde",
       {step::StopIde{}, step::WaitForIdeExit{}, step::RunGwb{{"clean"}}}},
      {"start ide без ide", "StartIde", {}},
      {"чистый перезапуск сервера без запуска ide",
       "CleanRestartServer",
       {step::StopIde{}, step::WaitForIdeExit{}, step::RunGwb{{"clean"}}, step::StartServer{true}}},
      {" stop ide ; start server ",
       "stop ide ; start server",
       {step::StopIde{}, step::WaitForIdeExit{}, step::StartServer{}}},
      {"start ide without ide;;restart ide;",
       "start ide without ide;;restart ide;",
       {step::StopIde{}, step::WaitForIdeExit{}, step::RunGwb{{"studio"}}}},
      {"запуск сервера без product model проверки",
       "запуск сервера без product model проверки",
       {step::SetSkipValidation{true}, step::StartServer{}}},
      {"Перезапуск сервера с productmodel проверкой",
       "Перезапуск сервера с productmodel проверкой",
       {step::SetSkipValidation{false}, kRestart[0], kRestart[1], kRestart[2]}},
      {"чистый перезапуск сервера без productmodel проверки",
       "чистый перезапуск сервера без productmodel проверки",
       {step::StopIde{}, step::WaitForIdeExit{}, step::RunGwb{{"clean"}}, step::RunGwb{{"studio"}},
        step::SetSkipValidation{true}, step::StartServer{true}}},
      {"выключить product model проверку", "DisableProductModelValidation", {step::SetSkipValidation{true}}},
      {"оптимизация zedorizid server", "OptimizeZedorizidServer", {step::OptimizeServer{}}},
  };
  const CommandContext context = CommandContext::create("/p");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto plan = parse_command_text(c.text, context);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->name, c.name);
    EXPECT_EQ(plan->steps, c.steps);
  }
}

TEST(CommandFreeText, AnythingOutsideTheTableIsRefused) {
  // The second column is the text quoted in the refusal. In a chain that is the failing part
  // alone, trimmed, and one bad part refuses the whole chain. A modifier with no command in front
  // of it is no command either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {" without ide ", "without ide"},
      {"restart servers", "restart servers"},
      {"enable product model validation", "enable product model validation"},  // English: "productmodel" only
      {"delete project", "delete project"},
      {"stop ide; frobnicate ", "frobnicate"},
      {"stop ide;без ide", "без ide"},
  };
  const CommandContext context = CommandContext::create("/p");
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    const auto plan = parse_command_text(text, context);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().text(), "unsupported command text: " + shown);
  }
}

}  // namespace
}  // namespace velmora::commands
