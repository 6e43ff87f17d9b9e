#pragma once
// Whether Stop, Restart and Force Stop may hit a project's server: the engine's proof of the exact
// live server process ("server_action_safety.v2", from `check-server-action-safety`) and the
// three-state availability the overview controls show. Destructive actions fail closed: a report
// for any other process, or of another version, never allows them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/decoding.hpp"

namespace velmora::mac {

enum class ServerActionSafetyAction { stopServer, restartServer };
inline constexpr std::array<std::pair<std::string_view, ServerActionSafetyAction>, 2> kServerActionSafetyActions{
    {{"stop-server", ServerActionSafetyAction::stopServer},
     {"restart-server", ServerActionSafetyAction::restartServer}}};
std::string_view rawValue(ServerActionSafetyAction action);

// An instance identifier that can name an exact process: not empty and without white space or
// line breaks at either end.
bool isExactProcessInstanceID(std::string_view id);

// An open enumeration: any other text is kept as it came.
class ServerActionSafetyReason {
 public:
  enum class Case {
    processIdentityVerified,
    processIdentityUnavailable,
    processIdentityChanged,
    noRecentDatabaseActivity,
    databaseActivityDetected,
    logUnavailable,
    unknown
  };
  static ServerActionSafetyReason fromText(std::string text);
  Case kind() const { return case_; }
  std::string text() const;
  bool operator==(const ServerActionSafetyReason&) const = default;

 private:
  Case case_ = Case::unknown;
  std::string unknownText_;
};

struct ServerActionSafetyReport {
  inline static const std::string currentSchemaVersion = "server_action_safety.v2";

  std::string schemaVersion;
  ServerActionSafetyAction action = ServerActionSafetyAction::stopServer;
  std::optional<std::uint32_t> verifiedPID;
  std::optional<std::string> verifiedProcessInstanceID;
  bool allowed = false;
  ServerActionSafetyReason reason;
  std::string message;
  std::optional<std::string> logPath;
  std::optional<std::string> matchedMarker;
  bool operator==(const ServerActionSafetyReport&) const = default;

  // The schema tag is not checked here (the availability rule does).
  static Decoded<ServerActionSafetyReport> decode(const json::Value& value);
};

class ServerActionSafetyAvailability {
 public:
  enum class Kind { checking, allowed, blocked };
  static ServerActionSafetyAvailability checking() { return {Kind::checking, {}}; }
  static ServerActionSafetyAvailability allowed() { return {Kind::allowed, {}}; }
  static ServerActionSafetyAvailability blocked(std::string text) { return {Kind::blocked, std::move(text)}; }

  Kind kind() const { return kind_; }
  bool allowsDestructiveActions() const { return kind_ == Kind::allowed; }
  std::optional<std::string> disabledReason() const;
  bool operator==(const ServerActionSafetyAvailability&) const = default;

  // Rule A: the report as the engine wrote it.
  static ServerActionSafetyAvailability from(const ServerActionSafetyReport& report);
  // Rule B: rule A only when the report names exactly the process that was asked about.
  static ServerActionSafetyAvailability from(const ServerActionSafetyReport& report, std::uint32_t expectedPID,
                                             std::string_view expectedProcessInstanceID);

  inline static const std::string checkingText = "Checking whether stopping or restarting the server is safe.";

 private:
  ServerActionSafetyAvailability(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace velmora::mac
