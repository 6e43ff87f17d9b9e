#pragma once
// The one object through which the app acts on Codex windows: pressing a session on the overview's
// rail opens or focuses that session's window, pressing the rail's new-session button starts a new
// Codex session for the project. The session controller holds exactly one router for the whole run.
//
// Both operations are called on the main actor, start their work and return at once. A router
// refuses what it cannot prove with one error line in the "CodexWindowRouter" log category and the
// system beep.

#include <functional>
#include <memory>
#include <string>

#include "codex_routing/codex_session_presentation.hpp"
#include "platform/logger.hpp"
#include "support/main_actor.hpp"

namespace velmora::mac {

class CodexWindowRouting {
 public:
  virtual ~CodexWindowRouting() = default;
  // Brings the window that shows the session's thread to the front, or opens the thread.
  virtual void open(const CodexSessionSummary& session) = 0;
  // Opens a new Codex session for the project. `completion` is called exactly once, on the main
  // actor and never inside this call, with whether a session was opened (false also for a refused,
  // rejected or cancelled request).
  virtual void openNewSession(const std::string& projectRoot, std::function<void(bool)> completion) = 0;
};

// The router while this system has no window routing of its own: every request is refused
// ("Codex window routing is not available yet", a beep), and a new session reports that none was
// opened, so the rail shows its failed state.
class UnavailableCodexWindowRouter final : public CodexWindowRouting {
 public:
  // `beep` sounds the system beep (the app passes its toolkit's).
  UnavailableCodexWindowRouter(MainActor& actor, std::function<void()> beep);
  void open(const CodexSessionSummary& session) override;
  void openNewSession(const std::string& projectRoot, std::function<void(bool)> completion) override;

  static constexpr const char* refusal = "Codex window routing is not available yet";

 private:
  void refuse();
  MainActor& actor_;
  std::function<void()> beep_;
  Logger logger_{"CodexWindowRouter"};
};

}  // namespace velmora::mac
