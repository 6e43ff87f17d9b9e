#pragma once
// The server launch profile: normal or lightweight.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

class ServerLaunchProfile {
 public:
  enum class Case { normal, lightweight };
  static constexpr std::array<Case, 2> allCases{Case::normal, Case::lightweight};

  constexpr ServerLaunchProfile(Case c) : case_(c) {}  // NOLINT(google-explicit-constructor)
  // The profile of a raw text; nothing for any other text ("Lightweight" included).
  static std::optional<ServerLaunchProfile> fromRawValue(std::string_view text);

  Case kind() const { return case_; }
  std::string_view rawValue() const { return case_ == Case::normal ? "normal" : "lightweight"; }
  std::string_view id() const { return rawValue(); }
  std::string_view commandLineValue() const { return rawValue(); }
  std::string_view title() const { return case_ == Case::normal ? "Normal" : "Lightweight"; }
  bool operator==(const ServerLaunchProfile&) const = default;

 private:
  Case case_;
};

}  // namespace velmora::mac
