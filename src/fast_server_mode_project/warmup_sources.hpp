#pragma once
// The two Gosu sources the asynchronous rating warm-up installs (the startable plugin and the
// rate-book primer), a small tokenizer that looks at them without a Gosu compiler, their
// completeness checks, the judgement of a project's existing copy (complete, replaceable as a
// known earlier image, or preserved), and the check run around the registry write that both
// installed files are still complete.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/result.hpp"
#include "fast_server_mode_project/mutations.hpp"

namespace velmora::fast_server_mode_project {

inline constexpr std::string_view kAsyncWarmupPluginPath =
    "modules/configuration/gsrc/gw/rating/startup/AsyncRateBookWarmupStartablePlugin.gs";
inline constexpr std::string_view kRatebookPrimerPath = "modules/configuration/gsrc/gw/rating/startup/RatebookPrimer.gs";

struct GosuToken {
  enum class Kind { identifier, string_literal, punctuation };
  Kind kind = Kind::identifier;
  std::string text;  // a literal's decoded text; one character for punctuation
  bool operator==(const GosuToken&) const = default;
};

// Identifiers, string literals and the punctuation ( ) . : = @ { }; comments, white space and
// every other character are skipped. The error is the reason text.
std::variant<std::vector<GosuToken>, std::string> tokenize_gosu_for_compatibility(std::string_view text);

// `params.{method}("{literal}")` as six consecutive tokens.
bool has_params_call(std::span<const GosuToken> tokens, std::string_view method, std::string_view literal);

// Nothing when complete, else the reason.
std::optional<std::string> validate_complete_async_warmup_gosu(std::string_view text);
std::optional<std::string> validate_complete_ratebook_primer(std::string_view text);

// The embedded sources (resources/fast_server_mode/).
std::string_view embedded_async_warmup_plugin_source();
std::string_view embedded_ratebook_primer_source();

struct AsyncGosuFileAnalysis {
  std::optional<FileMutation> mutation;
  std::optional<FileGuard> guard;
  std::optional<std::string> warning;
  bool complete = false;
};

using GosuCompletenessCheck = std::optional<std::string> (*)(std::string_view);

// Never fails: a problem is the warning and the file is left as it is.
AsyncGosuFileAnalysis analyze_managed_async_gosu_file(const std::filesystem::path& root, std::string_view path,
                                                      std::string_view embedded,
                                                      std::span<const std::string_view> known_earlier_digests,
                                                      GosuCompletenessCheck check);
// The two files with their embedded content, known earlier images and checks.
AsyncGosuFileAnalysis analyze_async_warmup_plugin_source(const std::filesystem::path& root);
AsyncGosuFileAnalysis analyze_ratebook_primer_source(const std::filesystem::path& root);

// Both installed sources exist and are complete.
[[nodiscard]] Status validate_installed_async_warmup_sources(const std::filesystem::path& root);

}  // namespace velmora::fast_server_mode_project
