/*
 * Condenses the output of a failed command into a title, a summary and a few telling lines.
 * commandFailure normalizes and bounds the text first, then splits it, picks highlights from the
 * lines and builds the summary from both, so everything shown comes from output that is also
 * retained. A start blocked for lack of memory takes a shortcut: its own error line becomes the
 * summary and no highlights are made. Pattern tests run on lowercased copies, while the text that
 * is shown is cut from the original line.
 */
#include "runner/command_failure_details.hpp"

#include <set>

#include "runner/output_retention.hpp"
#include "server_settings/server_start_memory_preference.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Copies the text once from left to right, so a replacement is never scanned again. `from` must
// not be empty: an empty pattern matches at every position without advancing, and the loop would
// not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(from, start);
    if (at == std::string::npos) break;
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// limit and keep are separate to leave room for the dots. With 220 and 217, a text of 221
// characters becomes 217 characters plus "...", which is 220 again. Characters are counted, not
// bytes, so a multi-byte character is not split.
std::string truncated(std::string_view text, std::size_t limit, std::size_t keep) {
  if (unicode::characterCount(text) <= limit) return std::string(text);
  return unicode::characterPrefix(text, keep) + "...";
}

std::string highlightText(std::string_view text) { return truncated(text, 220, 217); }

// Matches prefixes only, so a line that merely quotes such a warning further on still counts as
// real output.
bool isJavaStartupWarning(std::string_view line) {
  const std::string lower = unicode::lowercased(line);
  for (std::string_view p : {"warning: a restricted method in java.lang.system", "warning: java.lang.system::",
                             "warning: use --enable-native-access", "warning: restricted methods will be blocked"}) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

// The text after the first ": " of a wrapped command failure line ("command `x` failed with
// status N: ..."), or nothing when the line has another shape.
std::optional<std::string_view> wrappedInner(std::string_view line) {
  const std::string lower = unicode::lowercased(line);
  if (!lower.starts_with("command `") || !contains(lower, " failed with status ")) return std::nullopt;
  // The position is searched in the original line, because lowercasing can change byte lengths and
  // shift offsets. The result is a view into `line` and must not outlive it.
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  return line.substr(colon + 2);
}

// All three phrases must occur. From "ERROR: JDK version 21 is required, current JDK version is
// 17" the highlight starts at "JDK version 21", which drops the log prefix.
std::optional<std::string> jdkMismatchHighlight(std::string_view line) {
  const std::string lower = unicode::lowercased(line);
  if (!contains(lower, "jdk version") || !contains(lower, "is required") || !contains(lower, "current jdk version")) {
    return std::nullopt;
  }
  // The match of "JDK version" ignoring case, searched in the line as printed (ASCII letters).
  for (std::size_t i = 0; i + 11 <= line.size(); ++i) {
    if (text::ascii_iequals(line.substr(i, 11), "jdk version")) return highlightText(line.substr(i));
  }
  // Reached when the lowercased copy matched but no plain ASCII spelling is found in the line; the
  // whole line is used then.
  return highlightText(line);
}

// The order of the tests matters. A wrapper line contains "failed" itself, so it is opened before
// the general words are tried, and its inner text alone decides the result. The specific build
// problems also come before "error", or they would be shown as raw lines.
std::optional<std::string> patternHighlight(std::string_view line, int depth) {
  if (auto jdk = jdkMismatchHighlight(line)) return jdk;
  if (auto inner = wrappedInner(line)) {
    // Eight nested wrappers are opened, at depths 0 to 7; a ninth ends the search without a
    // highlight, which bounds the recursion.
    if (depth > 7 || isJavaStartupWarning(*inner)) return std::nullopt;
    return patternHighlight(*inner, depth + 1);
  }
  if (isJavaStartupWarning(line)) return std::nullopt;
  const std::string lower = unicode::lowercased(line);
  if (contains(lower, "case sensitivity issues")) {
    // "/srv/modules/Cart/a.java (0,0): case sensitivity issues" is cut at " (0,0):" and then after
    // the nine characters of "/modules/", giving "modules/Cart/a.java". Without the position mark
    // the whole line is searched, and without "/modules/" the whole line is reported.
    std::string_view before = line.substr(0, line.find(" (0,0):"));
    std::string reported(line);
    const auto modules = before.find("/modules/");
    if (modules != std::string_view::npos) reported = "modules/" + std::string(before.substr(modules + 9));
    return "Case sensitivity issue: " + highlightText(reported);
  }
  if (contains(lower, "duplicate package names detected")) return "Duplicate package names detected.";
  if (contains(lower, "exception") || contains(lower, "error") || contains(lower, "failed") ||
      contains(lower, "address already in use")) {
    return highlightText(line);
  }
  return std::nullopt;
}

// Accepts any line that is not a Java startup warning, after opening wrappers in the same way as
// patternHighlight. It is meant for output in which no pattern matched.
std::optional<std::string> fallbackHighlight(std::string_view line, int depth) {
  if (isJavaStartupWarning(line)) return std::nullopt;
  if (auto inner = wrappedInner(line)) {
    if (depth > 7) return std::nullopt;
    return fallbackHighlight(*inner, depth + 1);
  }
  return highlightText(line);
}

std::vector<std::string> buildHighlights(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::set<std::string> used;
  // Duplicates are judged without regard to case, and the first spelling wins. This also removes
  // the JDK lines that the second pass finds again.
  auto add = [&](const std::string& candidate) {
    if (out.size() >= 8) return;
    if (used.insert(unicode::lowercased(candidate)).second) out.push_back(candidate);
  };
  // JDK mismatches get a pass of their own so that they come first, wherever they stand in the
  // output. buildSummary quotes the first highlight.
  for (const auto& line : lines) {
    if (auto h = jdkMismatchHighlight(line)) add(*h);
  }
  for (const auto& line : lines) {
    if (out.size() >= 8) break;
    if (auto h = patternHighlight(line, 0)) add(*h);
  }
  if (out.empty()) {
    for (const auto& line : lines) {
      if (auto h = fallbackHighlight(line, 0)) {
        add(*h);
        break;
      }
    }
  }
  // Counts the lines that are not shown: 12 lines with 3 highlights give "9 more output lines in
  // full details." Repeated lines count as not shown. This entry comes on top of the cap of eight,
  // so the list can hold nine.
  if (!out.empty() && out.size() < lines.size()) {
    const std::size_t more = lines.size() - out.size();
    out.push_back(std::to_string(more) + " more output line" + (more == 1 ? "" : "s") + " in full details.");
  }
  return out;
}

// Expects at least one item, since an empty vector has no back(). Two items read "a and b", three
// read "a, b, and c".
std::string joinedForSentence(const std::vector<std::string>& items) {
  if (items.size() == 1) return items[0];
  if (items.size() == 2) return items[0] + " and " + items[1];
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out + ", and " + items.back();
}

// Tries the most specific explanation first: known package problems anywhere in the output, then
// the first highlight, then a general sentence when there are lines but no highlight, and at last
// the case of no lines at all.
std::string buildSummary(std::string_view commandName, std::int32_t status, const std::vector<std::string>& lines,
                         const std::vector<std::string>& highlights, std::string_view output) {
  const std::string lower = unicode::lowercased(output);
  const std::string lead = "The " + std::string(commandName) + " exited with status " + std::to_string(status);
  std::vector<std::string> issues;
  if (contains(lower, "case sensitivity issues")) issues.push_back("package casing");
  if (contains(lower, "duplicate package names detected")) issues.push_back("duplicate package names");
  if (!issues.empty()) return lead + " after reporting " + joinedForSentence(issues) + " issues.";
  // A highlight can already be 220 characters long, so it is shortened once more for the sentence:
  // above 180 characters it becomes 177 plus the dots.
  if (!highlights.empty()) return lead + ": " + truncated(highlights.front(), 180, 177);
  if (!lines.empty()) {
    const bool webResources = contains(unicode::lowercased(commandName), "minimal-ui-theme") ||
                              contains(lower, "webresources") || contains(lower, "web resources");
    return lead + (webResources ? "; the Web Resources step did not complete. See full details."
                                : " without a decisive error message. See full details.");
  }
  return lead + ", but did not return readable output.";
}

}  // namespace

CommandFailureDetails::CommandFailureDetails(std::string title_, std::optional<std::int32_t> exitStatus_,
                                             std::string summary_, std::vector<std::string> highlights_,
                                             std::string fullOutput_)
    : title(std::move(title_)),
      exitStatus(exitStatus_),
      summary(std::move(summary_)),
      highlights(std::move(highlights_)),
      fullOutput(CommandOutputRetention::bounded(fullOutput_)) {}

std::string CommandFailureDetails::normalizedLineBreaks(std::string_view text) {
  std::string out(text);
  replaceAll(out, "\r\n", "\n");
  // The longer escape text goes first. Replacing the two-character one first would break the pair
  // and leave a stray backslash and r at the end of the line.
  replaceAll(out, "\\r\\n", "\n");
  replaceAll(out, "\\n", "\n");
  return out;
}

std::vector<std::string> CommandFailureDetails::lines(std::string_view text) {
  const std::string normalized = normalizedLineBreaks(text);
  // `trimmed` points into `normalized`, which must stay alive through the loop; the lines are
  // copied into strings before it goes away.
  const std::string_view trimmed = text::trim(normalized);
  std::vector<std::string> out;
  std::size_t start = 0;
  // Any character of the newline set ends a line: LF, VT, FF, CR, NEL, LS, PS.
  auto newlineAt = [&](std::size_t i, std::size_t* length) {
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      *length = 1;
      return true;
    }
    if (trimmed.substr(i).starts_with("\xC2\x85")) {
      *length = 2;
      return true;
    }
    if (trimmed.substr(i).starts_with("\xE2\x80\xA8") || trimmed.substr(i).starts_with("\xE2\x80\xA9")) {
      *length = 3;
      return true;
    }
    return false;
  };
  // Runs one step past the last character so that the final line is added without a newline after
  // it. "a\n\n b" gives "a" and "b", since the empty line between them is dropped.
  for (std::size_t i = 0; i <= trimmed.size();) {
    std::size_t length = 0;
    if (i == trimmed.size() || newlineAt(i, &length)) {
      const auto line = text::trim(trimmed.substr(start, i - start));
      if (!line.empty()) out.emplace_back(line);
      if (i == trimmed.size()) break;
      i += length;
      start = i;
    } else {
      ++i;
    }
  }
  return out;
}

CommandFailureDetails CommandFailureDetails::startFailure(std::int32_t exitStatus, std::string_view output) {
  return commandFailure("Start failed", "start command", exitStatus, output);
}

CommandFailureDetails CommandFailureDetails::commandFailure(std::string title, std::string_view commandName,
                                                            std::int32_t exitStatus, std::string_view output) {
  // Line breaks are normalized before the size limit applies, so the limit is measured on the text
  // that is kept.
  const std::string working = CommandOutputRetention::bounded(text::trim(normalizedLineBreaks(output)));
  const auto split = lines(working);
  std::string summary;
  std::vector<std::string> highlights;
  if (auto blocked = ServerStartMemoryPreference::blockedStartErrorLine(working)) {
    summary = *blocked;
  } else {
    highlights = buildHighlights(split);
    summary = buildSummary(commandName, exitStatus, split, highlights, working);
  }
  return CommandFailureDetails(std::move(title), exitStatus, std::move(summary), std::move(highlights),
                               working.empty() ? std::string("No command output was captured.") : working);
}

std::string CommandFailureDetails::copyText() const {
  std::string out = title;
  if (exitStatus) out += "\nExit status: " + std::to_string(*exitStatus);
  out += "\n" + summary;
  if (!highlights.empty()) {
    out += "\nHighlights:";
    for (const auto& h : highlights) out += "\n- " + h;
  }
  // The heading says "Retained" because the output may have been cut to the byte budget.
  out += "\nRetained output:\n" + fullOutput;
  return out;
}

std::size_t CommandFailureDetails::outputLineCount() const { return lines(fullOutput).size(); }

}  // namespace velmora::mac
