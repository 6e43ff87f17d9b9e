#include "commands/dispatch/command_free_text.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <variant>

#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::commands {
namespace {

enum class Combined {
  start_with_validation,
  start_without_validation,
  restart_with_validation,
  restart_without_validation,
  clean_restart_with_validation,
  clean_restart_without_validation,
};

using Target = std::variant<CommandName, Combined>;

struct Phrase {
  std::string_view text;
  Target target;
};

using enum CommandName;
constexpr std::array<Phrase, 42> kPhrases{{
    {"start ide", StartIde},
    {"запуск ide", StartIde},
    {"stop ide", StopIde},
    {"закрыть ide", StopIde},
    {"закрытие ide", StopIde},
    {"restart ide", RestartIde},
    {"перезапуск ide", RestartIde},
    {"clean restart ide", CleanRestartIde},
    {"чистый перезапуск ide", CleanRestartIde},
    {"start server", StartServer},
    {"запуск сервера", StartServer},
    {"stop server", StopServer},
    {"close server", StopServer},
    {"закрыть сервер", StopServer},
    {"закрытие сервера", StopServer},
    {"остановка сервера", StopServer},
    {"остановить сервер", StopServer},
    {"restart server", RestartServer},
    {"перезапуск сервера", RestartServer},
    {"clean restart server", CleanRestartServer},
    {"чистый перезапуск сервера", CleanRestartServer},
    {"enable productmodel validation", EnableProductModelValidation},
    {"включить productmodel проверку", EnableProductModelValidation},
    {"включить product model проверку", EnableProductModelValidation},
    {"disable productmodel validation", DisableProductModelValidation},
    {"выключить productmodel проверку", DisableProductModelValidation},
    {"выключить product model проверку", DisableProductModelValidation},
    {"оптимизация zedorizid server", OptimizeZedorizidServer},
    {"start server with productmodel validation", Combined::start_with_validation},
    {"запуск сервера с productmodel проверкой", Combined::start_with_validation},
    {"запуск сервера с product model проверкой", Combined::start_with_validation},
    {"start server without productmodel validation", Combined::start_without_validation},
    {"запуск сервера без productmodel проверки", Combined::start_without_validation},
    {"запуск сервера без product model проверки", Combined::start_without_validation},
    {"restart server with productmodel validation", Combined::restart_with_validation},
    {"перезапуск сервера с productmodel проверкой", Combined::restart_with_validation},
    {"перезапуск сервера с product model проверкой", Combined::restart_with_validation},
    {"restart server without productmodel validation", Combined::restart_without_validation},
    {"перезапуск сервера без productmodel проверки", Combined::restart_without_validation},
    {"перезапуск сервера без product model проверки", Combined::restart_without_validation},
    {"чистый перезапуск сервера с productmodel проверкой", Combined::clean_restart_with_validation},
    {"чистый перезапуск сервера без productmodel проверки", Combined::clean_restart_without_validation},
}};

// The order of removal matters: the longer Russian phrase before the one it contains.
constexpr std::array<std::string_view, 6> kNoIdePhrases{
    "без запуска ide", "без ide", "минуя ide", "without launching ide", "without ide", "bypass ide",
};

std::vector<CommandStep> combined_steps(Combined target) {
  const auto restart = [](bool skip) {
    return std::vector<CommandStep>{step::SetSkipValidation{skip}, step::StopServer{"restart-server", true, false},
                                    step::WaitForServerExit{}, step::StartServer{}};
  };
  const auto clean_restart = [](bool skip) {
    return std::vector<CommandStep>{step::StopIde{},          step::WaitForIdeExit{},        step::RunGwb{{"clean"}},
                                    step::RunGwb{{"studio"}}, step::SetSkipValidation{skip}, step::StartServer{true}};
  };
  switch (target) {
    case Combined::start_with_validation:
      return {step::SetSkipValidation{false}, step::StartServer{}};
    case Combined::start_without_validation:
      return {step::SetSkipValidation{true}, step::StartServer{}};
    case Combined::restart_with_validation:
      return restart(false);
    case Combined::restart_without_validation:
      return restart(true);
    case Combined::clean_restart_with_validation:
      return clean_restart(false);
    case Combined::clean_restart_without_validation:
      return clean_restart(true);
  }
  return {};
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

VelmoraError unsupported(std::string_view text) {
  return VelmoraError::message(fmt::format("unsupported command text: {}", text::trim(text)));
}

}  // namespace

std::string normalize_text(std::string_view text) {
  const std::string lower = text::unicode_lower(text::trim(text));
  std::string out;
  for (const std::string_view word : text::split_white_space(lower)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

Result<CommandPlan> parse_command_text(std::string_view input, const CommandContext& context) {
  const std::string normalized = normalize_text(input);
  bool without_ide = false;
  std::string command = normalized;
  for (const std::string_view phrase : kNoIdePhrases) {
    if (normalized.find(phrase) != std::string::npos) without_ide = true;
    replace_all(command, phrase, " ");
  }
  command = normalize_text(command);
  if (command.empty()) return unsupported(input);
  if (command.find(';') != std::string::npos) {
    CommandPlan chain{std::string(text::trim(input)), {}};
    for (std::size_t from = 0; from <= input.size();) {
      std::size_t to = input.find(';', from);
      if (to == std::string_view::npos) to = input.size();
      const std::string_view segment = text::trim(input.substr(from, to - from));
      from = to + 1;
      if (segment.empty()) continue;
      CommandPlan part = TRY(parse_command_text(segment, context));
      for (CommandStep& s : part.steps) chain.steps.push_back(std::move(s));
    }
    return chain;
  }
  const auto found = std::find_if(kPhrases.begin(), kPhrases.end(), [&](const Phrase& p) { return p.text == command; });
  if (found == kPhrases.end()) return unsupported(input);
  CommandPlan plan;
  if (const auto* name = std::get_if<CommandName>(&found->target)) {
    plan = TRY(plan_named_command(*name, context));
  } else {
    plan = CommandPlan{std::string(text::trim(input)), combined_steps(std::get<Combined>(found->target))};
  }
  if (without_ide) {
    std::erase_if(plan.steps, [](const CommandStep& s) {
      const auto* gwb = std::get_if<step::RunGwb>(&s);
      return gwb != nullptr && gwb->arguments == std::vector<std::string>{"studio"};
    });
  }
  return plan;
}

}  // namespace velmora::commands
