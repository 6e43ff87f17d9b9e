/*
 * Classifies process rows by looking for fixed texts in the executable and the command line. Small
 * helpers cut out a launcher name, a path component or a first token, and the row predicates
 * combine them: the related-runtime and instance-identity tests build on the Java and IDE tests.
 * Some tables are matched against the text as it stands and others against a lowered copy, so the
 * letter case of a table entry matters. The evidence helper is separate and keeps one item per
 * marker when it adds to a list.
 */
#include "process_scan/row_filters.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::process_scan {
namespace {

// Every pattern below is a fixed set of ASCII texts, so substring tests (over an ASCII-lowered
// copy where case does not matter) decide exactly what a regular expression would.

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// An empty needle would match every text, so the tables must not contain one.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) { return contains(text, needle); });
}

std::string_view trim_matches(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view trim_quotes(std::string_view s) { return trim_matches(trim_matches(s, '"'), '\''); }

// Quotes are trimmed again at the end because a colon or a directory can hide one. For
// "/opt/java": with its quotes, the first trim removes the opening quote, then the colon goes,
// then the directory, and the last trim turns java" into java.
std::string_view java_executable_name(std::string_view text) {
  std::string_view s = trim_quotes(text::trim(text));
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  const auto slash = s.find_last_of("/\\");
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  return trim_quotes(s);
}

constexpr std::array<std::string_view, 4> kJavaNames = {"java", "javaw", "java.exe", "javaw.exe"};

// The last component of a "/"-separated path, ignoring trailing separators and "." components;
// none for a root, a lone ".", or a path ending in "..".
std::optional<std::string_view> final_path_component(std::string_view path) {
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Reached for "/": the separators are stripped and nothing is left. For "/usr/bin/." the loop
    // instead drops the "." and goes round again to return "bin".
    if (last.empty()) return std::nullopt;
    if (last == "..") return std::nullopt;
    if (last != ".") return last;
    path.remove_suffix(last.size());
  }
  return std::nullopt;
}

// The first run of non-white-space characters.
std::string_view first_token(std::string_view text) {
  const std::string_view s = text::trim_start(text);
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const std::size_t n = text::decode_one(s.substr(i), &c);
    if (n != 0 && text::is_unicode_white_space(c)) break;
    // A byte that does not decode counts as part of the token and advances by one, so the loop
    // ends on malformed text too.
    i += n == 0 ? 1 : n;
  }
  return s.substr(0, i);
}

// Independent of the locale, and well defined for negative char values, which std::isspace is not.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Matched case-sensitively against the raw command line, hence the separate entries for each
// spelling and for values that kept their quotes.
constexpr std::array<std::string_view, 7> kIdeMarkers = {
    "-Dapple.awt.application.name=Zedorizid Studio",
    "-Dapple.awt.application.name=zedorizid studio",
    "-Dapple.awt.application.name=\"Zedorizid Studio\"",
    "-Dapple.awt.application.name=\"zedorizid studio\"",
    "-Didea.platform.prefix=Studio",
    "-Didea.platform.prefix=studio",
    "-Didea.properties.file=",
};
constexpr std::string_view kIntellijMain = "com.intellij.idea.Main";

// Must stay lower case: the search runs over an ASCII-lowered copy, where a capital letter could
// never match.
constexpr std::array<std::string_view, 2> kJpsMarkers = {"org.jetbrains.jps.cmdline.buildmain",
                                                         "velmorajpscontroller$buildmainlauncher"};

constexpr std::array<std::string_view, 4> kRelatedRuntimeMains = {
    "org.gradle.wrapper.GradleWrapperMain", "org.gradle.launcher.daemon.bootstrap.GradleDaemon",
    "worker.org.gradle.process.internal.worker.GradleWorkerMain", "gw.lang.gosuc.cli.CommandLineCompiler"};

constexpr std::array<std::string_view, 5> kCollectionHelperTexts = {
    " get-ciminstance win32_process ", "select-object processid,name,commandline", "/.codex/", "codex computer use.app",
    "skycomputeruseclient"};

constexpr std::array<std::string_view, 6> kServerSafetyMarkers = {"com.zedorizid.commons.jetty.GWServerJettyServerMain",
                                                                  "-Dgw.port",
                                                                  "-DSTOP.PORT",
                                                                  "gw.devroot.dir",
                                                                  "gw.classpath.file",
                                                                  "velmora.launch.id"};

}  // namespace

bool is_java_executable(std::string_view text) {
  const std::string_view name = java_executable_name(text);
  return std::find(kJavaNames.begin(), kJavaNames.end(), name) != kJavaNames.end();
}

bool is_java_executable_ignoring_ascii_case(std::string_view text) {
  const std::string_view name = java_executable_name(text);
  return std::any_of(kJavaNames.begin(), kJavaNames.end(),
                     [&](std::string_view java) { return text::ascii_iequals(name, java); });
}

std::string basename(std::string_view executable) {
  const std::string_view trimmed = text::trim(executable);
  if (trimmed.empty()) return "unknown";
  const auto component = final_path_component(trimmed);
  if (component && text::is_valid_utf8(*component) && !text::trim(*component).empty()) return std::string(*component);
  // Texts such as "/" or "/opt/.." have no usable component and come back whole. Backslashes do
  // not separate components here, so a Windows path is also kept whole.
  return std::string(trimmed);
}

void push_process_evidence_if_missing(std::vector<ProcessScanEvidence>& evidence, std::string_view marker,
                                      ProcessEvidenceStrength strength, std::string_view source) {
  // Strength plays no part in the comparison: a weak item already present keeps out a strong one
  // with the same marker.
  const bool present = std::any_of(evidence.begin(), evidence.end(),
                                   [&](const ProcessScanEvidence& item) { return item.marker == marker; });
  if (!present) evidence.push_back({std::string(marker), strength, std::string(source)});
}

bool command_has_ide_marker(std::string_view command) {
  return contains_any(command, kIdeMarkers) || contains(command, kIntellijMain);
}

bool command_has_raw_jps_marker(std::string_view command) {
  // The view points into a temporary string, which lives until the end of this full expression and
  // so outlasts the search.
  return contains_any(std::string_view(text::ascii_lower(command)), kJpsMarkers);
}

bool command_line_contains_java_launcher_path(std::string_view command) {
  const std::string lowered = text::ascii_lower(command);
  const std::string_view s = lowered;
  const auto ends_launcher = [&](std::size_t at) {
    return at == s.size() || is_ascii_space(s[at]) || s[at] == '"' || s[at] == '\'';
  };
  for (const std::string_view launcher : {std::string_view("/bin/java"), std::string_view("\\bin\\java")}) {
    // A rejected hit does not end the search. In "/jdk/bin/javac /usr/bin/java" the first hit is
    // followed by "c", and the second one ends the text and matches.
    for (auto at = s.find(launcher); at != std::string_view::npos; at = s.find(launcher, at + 1)) {
      const std::size_t end = at + launcher.size();
      if (ends_launcher(end)) return true;
      // A match of all four characters proves that end + 4 is within the text, so the lambda's
      // index stays in range.
      if (s.substr(end, 4) == ".exe" && ends_launcher(end + 4)) return true;
    }
  }
  return false;
}

bool row_has_raw_jps_marker(const ProcessRow& row) { return command_has_raw_jps_marker(row.command); }

bool could_be_ide_row(const ProcessRow& row) {
  if (command_has_ide_marker(row.command) || command_has_raw_jps_marker(row.command)) return true;
  if (final_path_component(row.executable) == std::optional<std::string_view>("idea")) return true;
  return contains(row.command, ".app/Contents/MacOS/idea");
}

// The three tests cover each other's gaps. For "/My Tools/jdk/bin/java -jar a.jar" the first token
// is only "/My", but the launcher path is still found inside the command.
bool could_be_java_runtime_row(const ProcessRow& row) {
  return is_java_executable_ignoring_ascii_case(row.executable) ||
         is_java_executable_ignoring_ascii_case(first_token(row.command)) ||
         command_line_contains_java_launcher_path(row.command);
}

bool could_be_related_runtime_row(const ProcessRow& row) {
  return could_be_java_runtime_row(row) && contains_any(row.command, kRelatedRuntimeMains);
}

bool could_have_process_instance_identity(const ProcessRow& row) {
  return (contains(row.command, "-Dgw.port") && could_be_java_runtime_row(row)) || could_be_ide_row(row) ||
         could_be_related_runtime_row(row);
}

// The `ps` text must open the command, after white space at most, while the other texts may stand
// anywhere. Their table has to be lower case because it is compared with a lowered copy.
bool is_collection_helper(const ProcessRow& row) {
  const std::string lowered = text::unicode_lower(row.command);
  const std::string_view s = lowered;
  return text::trim_start(s).starts_with("ps -axo") || contains_any(s, kCollectionHelperTexts);
}

bool java_row_text_has_zedorizid_server_safety_marker(std::string_view text) {
  return contains_any(text, kServerSafetyMarkers);
}

}  // namespace velmora::process_scan
