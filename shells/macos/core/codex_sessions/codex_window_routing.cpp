/*
 * Turns down each request to open a Codex window by logging one error line and beeping.
 */
#include "codex_sessions/codex_window_routing.hpp"

namespace velmora::mac {

UnavailableCodexWindowRouter::UnavailableCodexWindowRouter(MainActor& actor, std::function<void()> beep)
    : actor_(actor), beep_(std::move(beep)) {}

void UnavailableCodexWindowRouter::refuse() {
  logger_.error(refusal);
  if (beep_) beep_();
}

void UnavailableCodexWindowRouter::open(const CodexSessionSummary&) { refuse(); }

void UnavailableCodexWindowRouter::openNewSession(const std::string&, std::function<void(bool)> completion) {
  refuse();
  // Posted rather than called directly, so the caller's completion never runs before this call
  // returns.
  if (completion) actor_.post([completion = std::move(completion)] { completion(false); });
}

}  // namespace velmora::mac
