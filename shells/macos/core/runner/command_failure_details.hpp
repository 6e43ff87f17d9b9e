#pragma once
// A failed engine run explained in a few lines: a summary sentence, up to eight highlighted output
// lines picked by fixed patterns, and the retained output within the byte budget.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mac {

struct CommandFailureDetails {
  std::string title;
  std::optional<std::int32_t> exitStatus;
  std::string summary;
  std::vector<std::string> highlights;
  std::string fullOutput;

  // Bounds `fullOutput` to 262,144 bytes.
  CommandFailureDetails(std::string title, std::optional<std::int32_t> exitStatus, std::string summary,
                        std::vector<std::string> highlights, std::string fullOutput);
  bool operator==(const CommandFailureDetails&) const = default;

  static CommandFailureDetails startFailure(std::int32_t exitStatus, std::string_view output);
  static CommandFailureDetails commandFailure(std::string title, std::string_view commandName, std::int32_t exitStatus,
                                              std::string_view output);

  std::string copyText() const;
  std::size_t outputLineCount() const;

  // The line split of the failure details: escaped and Windows line breaks become line feeds,
  // lines are trimmed and empty ones dropped.
  static std::vector<std::string> lines(std::string_view text);
  // Carriage-return line feeds, the escape texts \r\n and \n, turned into line feeds.
  static std::string normalizedLineBreaks(std::string_view text);
};

}  // namespace velmora::mac
