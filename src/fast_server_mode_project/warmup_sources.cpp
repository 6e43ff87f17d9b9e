/*
 * Judges two Gosu source files of a project by their tokens and works out whether each is
 * complete, to be written or to be kept with a warning. The text is first cut into tokens, which
 * drops comments and keeps string literals apart from identifiers, so a name in a comment or
 * string does not count as code. The validators search that token list and gather the shortfalls
 * into one reason text. The analysis turns a file's bytes and that reason into a proposed
 * mutation, a guard or a warning and writes nothing itself; a separate check runs the same
 * validators on the installed files.
 */
#include "fast_server_mode_project/warmup_sources.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "fast_server_mode_project/confined_access.hpp"
#include "text/text.hpp"

namespace velmora::fast_server_mode_project {

std::string_view embedded_async_warmup_plugin_gosu();  // resources/fast_server_mode/AsyncRateBookWarmupStartablePlugin.gs
std::string_view embedded_ratebook_primer_gosu();       // resources/fast_server_mode/RatebookPrimer.gs

namespace {

using Tokens = std::span<const GosuToken>;
using Kind = GosuToken::Kind;
// Marks a failed search. It is the largest size_t, so it would compare as lying after any real
// position and has to be tested for before positions are compared.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// No earlier audited images of either source were ever shipped, so none is replaced unasked.
constexpr std::array<std::string_view, 0> kEarlierPluginDigests{};
constexpr std::array<std::string_view, 0> kEarlierPrimerDigests{};

bool is_identifier_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
}
bool is_identifier_part(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// This and the next two helpers accept a position past the end and answer false, so callers can
// look ahead by a fixed offset without a bounds check of their own.
bool identifier_at(Tokens tokens, std::size_t at, std::string_view text) {
  return at < tokens.size() && tokens[at].kind == Kind::identifier && tokens[at].text == text;
}
bool punctuation_at(Tokens tokens, std::size_t at, char c) {
  return at < tokens.size() && tokens[at].kind == Kind::punctuation && tokens[at].text.size() == 1 &&
         tokens[at].text[0] == c;
}
bool literal_at(Tokens tokens, std::size_t at, std::string_view text) {
  return at < tokens.size() && tokens[at].kind == Kind::string_literal && tokens[at].text == text;
}

// Four tokens in a row make a call, so spacing and comments between them do not matter. The token
// before the owner is not looked at, so a call with a package prefix counts too, and the arguments
// play no part.
bool call_at(Tokens tokens, std::size_t at, std::string_view owner, std::string_view method) {
  return identifier_at(tokens, at, owner) && punctuation_at(tokens, at + 1, '.') &&
         identifier_at(tokens, at + 2, method) && punctuation_at(tokens, at + 3, '(');
}
std::size_t count_calls(Tokens tokens, std::string_view owner, std::string_view method) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < tokens.size(); ++at) count += call_at(tokens, at, owner, method) ? 1 : 0;
  return count;
}
std::size_t first_call(Tokens tokens, std::string_view owner, std::string_view method) {
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    if (call_at(tokens, at, owner, method)) return at;
  }
  return kNone;
}

// The first position of identifiers joined by '.', e.g. {"A", "B", "C"} for A.B.C.
std::size_t find_dotted(Tokens tokens, std::span<const std::string_view> parts) {
  // Part i sits at token `at + 2 * i` with its dot just before it: for A.B.C found at 10 the names
  // are at 10, 12 and 14 and the dots at 11 and 13. The first part has no dot to check, which also
  // keeps the index from going below zero at position 0.
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    bool match = true;
    for (std::size_t i = 0; i < parts.size() && match; ++i) {
      match = identifier_at(tokens, at + 2 * i, parts[i]) && (i == 0 || punctuation_at(tokens, at + 2 * i - 1, '.'));
    }
    if (match) return at;
  }
  return kNone;
}
std::size_t first_identifier(Tokens tokens, std::string_view name) {
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    if (identifier_at(tokens, at, name)) return at;
  }
  return kNone;
}

constexpr std::array<std::string_view, 3> kPreloadGuard = {"PCConfigParameters", "RateBookPreloadEnabled", "Value"};
constexpr std::array<std::string_view, 3> kRoutinesJarGuard = {"PCConfigParameters", "EnableRateRoutinesJar", "Value"};
std::string dotted_text(std::span<const std::string_view> parts) {
  std::string out;
  for (const auto part : parts) out += (out.empty() ? "" : ".") + std::string(part);
  return out;
}

bool class_declaration_ok(Tokens tokens) {
  for (std::size_t at = 0; at + 1 < tokens.size(); ++at) {
    if (!identifier_at(tokens, at, "class") || !identifier_at(tokens, at + 1, "AsyncRateBookWarmupStartablePlugin")) {
      continue;
    }
    bool extends = false;
    bool implements = false;
    // The scan stops at the opening brace, so nothing in the class body can satisfy the two
    // clauses. They may come in either order, but the expected type must directly follow its
    // keyword.
    for (std::size_t i = at + 2; i < tokens.size() && !punctuation_at(tokens, i, '{'); ++i) {
      extends = extends || (identifier_at(tokens, i, "extends") && identifier_at(tokens, i + 1, "GosuStartablePluginBase"));
      implements =
          implements || (identifier_at(tokens, i, "implements") && identifier_at(tokens, i + 1, "InitializablePlugin"));
    }
    if (extends && implements) return true;
  }
  return false;
}

bool has_plugin_parameter(Tokens tokens, std::string_view name) {
  for (std::size_t at = 0; at + 2 < tokens.size(); ++at) {
    if (!punctuation_at(tokens, at, '@') || !identifier_at(tokens, at + 1, "PluginParameter") ||
        !punctuation_at(tokens, at + 2, '(')) {
      continue;
    }
    // Depth 1 is the annotation's own argument list. A `name = "..."` inside a nested call is at
    // depth 2 or more and is ignored, and the scan ends when the closing parenthesis brings the
    // depth to 0.
    int depth = 1;
    for (std::size_t i = at + 3; i < tokens.size() && depth > 0; ++i) {
      if (punctuation_at(tokens, i, '(')) {
        ++depth;
      } else if (punctuation_at(tokens, i, ')')) {
        --depth;
      } else if (depth == 1 && identifier_at(tokens, i, "name") && punctuation_at(tokens, i + 1, '=') &&
                 literal_at(tokens, i + 2, name)) {
        return true;
      }
    }
  }
  return false;
}

bool package_visible_function(Tokens tokens, std::string_view name) {
  for (std::size_t at = 0; at + 1 < tokens.size(); ++at) {
    if (!identifier_at(tokens, at, "function") || !identifier_at(tokens, at + 1, name)) continue;
    std::size_t i = at;
    // Walks back from the `function` keyword to the nearest brace, which bounds the stretch where
    // its modifiers can stand; a `private` found there decides the answer. The first declaration
    // with this name settles the result, so a later overload is not considered.
    while (i > 0 && !punctuation_at(tokens, i - 1, '{') && !punctuation_at(tokens, i - 1, '}')) {
      --i;
      if (identifier_at(tokens, i, "private")) return false;
    }
    return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : std::string(separator)) + part;
  return out;
}

constexpr std::array<std::string_view, 6> kPluginParameters = {
    "delaySeconds",          "enableInProd",           "deferRateBookWarmup", "deferPrimeCostSubtypesWarmup",
    "deferRatingSourceWarmup", "deferDevParameterSetWarmup"};

}  // namespace

// Each pass of the loop consumes at least one character, so it ends for any input. Outside
// literals and comments, the bytes of a non-ASCII character fall through to the last branch and
// leave no token.
std::variant<std::vector<GosuToken>, std::string> tokenize_gosu_for_compatibility(std::string_view text) {
  std::vector<GosuToken> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (is_identifier_start(c)) {
      const std::size_t start = at;
      while (at < text.size() && is_identifier_part(text[at])) ++at;
      tokens.push_back({Kind::identifier, std::string(text.substr(start, at - start))});
    } else if (c == '"' || c == '\'') {
      std::string literal;
      ++at;
      while (true) {
        if (at >= text.size()) return std::string("unterminated string literal");
        if (text[at] == '\\') {
          if (at + 1 >= text.size()) return std::string("unterminated string escape");
          // The character after a backslash is taken as it stands: `\"` gives a quote without
          // ending the literal, and `\n` gives the letter n.
          literal += text[at + 1];
          at += 2;
        } else if (text[at] == c) {
          ++at;
          break;
        } else {
          literal += text[at++];
        }
      }
      tokens.push_back({Kind::string_literal, std::move(literal)});
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '*') {
      const auto end = text.find("*/", at + 2);
      if (end == std::string_view::npos) return std::string("unterminated block comment");
      at = end + 2;
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '/') {
      const auto end = text.find('\n', at);
      at = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      if (std::string_view("().:=@{}").find(c) != std::string_view::npos) {
        tokens.push_back({Kind::punctuation, std::string(1, c)});
      }
      ++at;
    }
  }
  return tokens;
}

// The closing parenthesis must be the token right after the literal, so `params.get("x", y)` does
// not match: the comma leaves no token, but `y` does.
bool has_params_call(std::span<const GosuToken> tokens, std::string_view method, std::string_view literal) {
  for (std::size_t at = 0; at + 6 <= tokens.size(); ++at) {
    if (identifier_at(tokens, at, "params") && punctuation_at(tokens, at + 1, '.') &&
        identifier_at(tokens, at + 2, method) && punctuation_at(tokens, at + 3, '(') &&
        literal_at(tokens, at + 4, literal) && punctuation_at(tokens, at + 5, ')')) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> validate_complete_async_warmup_gosu(std::string_view text) {
  auto lexed = tokenize_gosu_for_compatibility(text);
  if (auto* error = std::get_if<std::string>(&lexed)) return *error;
  // The span only points into the vector held by `lexed`, so `lexed` has to stay alive for as long
  // as `tokens` is used.
  const Tokens tokens = std::get<std::vector<GosuToken>>(lexed);
  std::vector<std::string> problems;
  if (!class_declaration_ok(tokens)) {
    problems.emplace_back("class declaration with GosuStartablePluginBase and InitializablePlugin");
  }
  for (const auto name : kPluginParameters) {
    if (!has_plugin_parameter(tokens, name)) problems.push_back(fmt::format("@PluginParameter `{}`", name));
    if (!has_params_call(tokens, "containsKey", name)) {
      problems.push_back(fmt::format("params.containsKey `{}`", name));
    }
    if (!has_params_call(tokens, "get", name)) problems.push_back(fmt::format("params.get `{}`", name));
  }
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kOnce = {{
      {"RTMLoadActions", "loadRatingRoutines"},
      {"RatebookPrimer", "loadPrimeCostSubtypes"},
      {"RatebookPrimer", "loadPrimeRatingSources"},
      {"RTMLoadActions", "primeCachesForAllParameterSets"},
      {"ServerUtil", "getServerId"},
  }};
  for (const auto& [owner, method] : kOnce) {
    const auto count = count_calls(tokens, owner, method);
    if (count != 1) problems.push_back(fmt::format("one executable `{}.{}()` call (found {})", owner, method, count));
  }
  // This call must not occur here, while the primer's check below requires it exactly once, so the
  // synchronous load of all rate books stays in the primer.
  if (const auto count = count_calls(tokens, "RTMLoadActions", "primeForAllRateBooks"); count != 0) {
    problems.push_back(fmt::format("no executable `RTMLoadActions.primeForAllRateBooks()` call (found {})", count));
  }
  for (const auto guard : {std::span<const std::string_view>(kPreloadGuard), std::span<const std::string_view>(kRoutinesJarGuard)}) {
    if (find_dotted(tokens, guard) == kNone) problems.push_back(fmt::format("`{}` guard", dotted_text(guard)));
  }
  const bool worker = std::any_of(tokens.begin(), tokens.end(), [](const GosuToken& token) {
    return token.kind == Kind::string_literal && token.text == "AsyncRatingWarmup";
  });
  if (!worker) problems.emplace_back("the `AsyncRatingWarmup` worker thread");
  if (problems.empty()) return std::nullopt;
  return fmt::format("missing or unsafe semantics: {}.", joined(problems, ", "));
}

std::optional<std::string> validate_complete_ratebook_primer(std::string_view text) {
  auto lexed = tokenize_gosu_for_compatibility(text);
  if (auto* error = std::get_if<std::string>(&lexed)) return *error;
  const Tokens tokens = std::get<std::vector<GosuToken>>(lexed);
  std::vector<std::string> problems;
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOnce = {{
      {"AsyncRateBookWarmupStartablePlugin", "captureStartupWarmupPlan"},
      {"AsyncRateBookWarmupStartablePlugin", "signalSynchronousStartupWarmupCompleted"},
      {"RTMLoadActions", "primeForAllRateBooks"},
      {"RateBookClusterMessaging", "registerMessageListener"},
  }};
  for (const auto& [owner, method] : kOnce) {
    const auto count = count_calls(tokens, owner, method);
    if (count != 1) {
      problems.push_back(fmt::format("1 executable `{}.{}()` call(s) (found {})", owner, method, count));
    }
  }
  // Any mention as an identifier is enough, in whatever role; a name that stands only in a string
  // literal does not count.
  for (const auto field : {"DeferRateBookWarmup", "DeferPrimeCostSubtypesWarmup", "DeferRatingSourceWarmup",
                           "DeferDevParameterSetWarmup"}) {
    if (first_identifier(tokens, field) == kNone) problems.push_back(fmt::format("startup plan field `{}`", field));
  }
  const std::size_t preload = find_dotted(tokens, kPreloadGuard);
  const std::size_t routines_jar = find_dotted(tokens, kRoutinesJarGuard);
  if (preload == kNone) problems.push_back(fmt::format("`{}` startup guard", dotted_text(kPreloadGuard)));
  if (routines_jar == kNone) problems.push_back(fmt::format("`{}` startup guard", dotted_text(kRoutinesJarGuard)));
  for (const auto name : {"loadPrimeCostSubtypes", "loadPrimeRatingSources"}) {
    // The plugin's check demands one call to each of these functions on `RatebookPrimer`, so they
    // must be reachable from another class and cannot be private.
    if (!package_visible_function(tokens, name)) problems.push_back(fmt::format("package-visible `{}` function", name));
  }
  const std::size_t capture = first_call(tokens, "AsyncRateBookWarmupStartablePlugin", "captureStartupWarmupPlan");
  const std::size_t deferred = first_identifier(tokens, "DeferRateBookWarmup");
  const std::size_t synchronous = first_call(tokens, "RTMLoadActions", "primeForAllRateBooks");
  // Compares first occurrences in the token list, not the flow of control: capture at 10, guards
  // at 20 and 30, deferred at 40 and synchronous at 50 pass. The two guards may stand in either
  // order, but both must lie between the capture and the first `DeferRateBookWarmup`. The kNone
  // tests are needed because a missing synchronous call would otherwise pass as the greatest
  // position.
  const bool ordered = capture != kNone && preload != kNone && routines_jar != kNone && deferred != kNone &&
                       synchronous != kNone && capture < preload && capture < routines_jar && preload < deferred &&
                       routines_jar < deferred && deferred < synchronous;
  if (!ordered) problems.emplace_back("the disabled-preload/JAR guard before the deferred and synchronous rate-book branches");
  if (problems.empty()) return std::nullopt;
  return fmt::format("missing or unsafe startup integration: {}.", joined(problems, ", "));
}

std::string_view embedded_async_warmup_plugin_source() { return embedded_async_warmup_plugin_gosu(); }
std::string_view embedded_ratebook_primer_source() { return embedded_ratebook_primer_gosu(); }

AsyncGosuFileAnalysis analyze_managed_async_gosu_file(const std::filesystem::path& root, std::string_view path,
                                                      std::string_view embedded,
                                                      std::span<const std::string_view> known_earlier_digests,
                                                      GosuCompletenessCheck check) {
  AsyncGosuFileAnalysis analysis;
  auto read = read_optional_project_file(root, path);
  if (!read) {
    analysis.warning = fmt::format(
        "`{}` could not be inspected; the asynchronous rating warmup bundle was preserved: {}", path,
        read.error().text());
    return analysis;
  }
  // An absent file is a plain install: the mutation and the guard both carry nullopt in place of
  // earlier bytes, so absence itself is the recorded state.
  if (!*read) {
    analysis.mutation = FileMutation{std::string(path), std::nullopt, std::string(embedded)};
    analysis.guard = FileGuard{std::string(path), std::nullopt};
    return analysis;
  }
  const std::string& bytes = **read;
  // Set before the content is judged, so the guard holds the very bytes the verdict rests on, also
  // when the outcome is complete or a warning. Only a failed read leaves the guard empty.
  analysis.guard = FileGuard{std::string(path), bytes};
  if (!text::is_valid_utf8(bytes)) {
    analysis.warning = fmt::format("`{}` is not valid UTF-8; the asynchronous rating warmup bundle was preserved.", path);
    return analysis;
  }
  const auto reason = check(bytes);
  // The validators return a reason on failure, so an empty result means complete. The file is not
  // compared with the embedded text, so a project's own edits that keep the required tokens are
  // left as they are.
  if (!reason) {
    analysis.complete = true;
    return analysis;
  }
  const std::string digest = digest::sha256_hex(bytes);
  // An incomplete file is replaced only when its SHA-256 equals a listed digest, so one changed
  // byte is enough to keep it. With an empty list nothing can match and an incomplete file ends in
  // the warning.
  if (std::find(known_earlier_digests.begin(), known_earlier_digests.end(), digest) != known_earlier_digests.end()) {
    analysis.mutation = FileMutation{std::string(path), bytes, std::string(embedded)};
    return analysis;
  }
  analysis.warning = fmt::format(
      "`{}` is not a complete audited PolicyCenter asynchronous warmup implementation and did not match a known safe "
      "upgrade image; it was preserved: {}",
      path, *reason);
  return analysis;
}

AsyncGosuFileAnalysis analyze_async_warmup_plugin_source(const std::filesystem::path& root) {
  return analyze_managed_async_gosu_file(root, kAsyncWarmupPluginPath, embedded_async_warmup_plugin_source(),
                                         kEarlierPluginDigests, validate_complete_async_warmup_gosu);
}

AsyncGosuFileAnalysis analyze_ratebook_primer_source(const std::filesystem::path& root) {
  return analyze_managed_async_gosu_file(root, kRatebookPrimerPath, embedded_ratebook_primer_source(),
                                         kEarlierPrimerDigests, validate_complete_ratebook_primer);
}

// Unlike the analysis, this fails at the first file that is unreadable, absent, not UTF-8 or
// incomplete, and proposes no change. The plugin is checked before the primer, so when both are
// incomplete only the plugin is reported.
Status validate_installed_async_warmup_sources(const std::filesystem::path& root) {
  const std::array<std::pair<std::string_view, GosuCompletenessCheck>, 2> files = {{
      {kAsyncWarmupPluginPath, validate_complete_async_warmup_gosu},
      {kRatebookPrimerPath, validate_complete_ratebook_primer},
  }};
  for (const auto& [path, check] : files) {
    const auto bytes = TRY(read_optional_project_file(root, path));
    if (!bytes) return VelmoraError::message(fmt::format("required file `{}` does not exist", path));
    if (!text::is_valid_utf8(*bytes)) {
      return VelmoraError::message(
          fmt::format("`{}` is not valid UTF-8 during asynchronous warmup dependency revalidation", path));
    }
    if (const auto reason = check(*bytes)) {
      return VelmoraError::message(fmt::format(
          "`{}` changed or is incomplete during asynchronous warmup dependency revalidation: {}", path, *reason));
    }
  }
  return ok();
}

}  // namespace velmora::fast_server_mode_project
