#pragma once
// The app's single owner of the Codex session state the overview shows. It keeps the recent Codex
// sessions of all projects current while the overview is on screen in the active app (one read every
// 15 s through its session reader), remembers which recently completed sessions the user already
// opened (user defaults "overviewCodexAcknowledgedCompletions.v1": session id to seconds since 1970,
// at most 2,000 entries from the last 48 hours up to 5 minutes ahead), tracks new-session requests
// per project, and holds the two switches of the feature. It touches Codex windows only through its
// `CodexWindowRouting`.
//
// Everything here runs on the main actor; the reader runs its passes off it. Monitoring is wanted
// while all four hold: requested (by the app shell), the app active, the overview visible and the
// shortcuts shown. Its task holds the controller weakly and ends once the controller is gone. The
// controller reports no errors and logs nothing: a failed read keeps the published list, whose
// presentation states are still recomputed with the new time.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codex_routing/codex_session_presentation.hpp"
#include "codex_sessions/codex_session_reader.hpp"
#include "codex_sessions/codex_window_routing.hpp"
#include "platform/user_defaults.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {

class CodexSessionController : public std::enable_shared_from_this<CodexSessionController> {
 public:
  using Date = CodexSessionSummary::Date;
  static constexpr const char* acknowledgedCompletionsKey = "overviewCodexAcknowledgedCompletions.v1";
  static constexpr std::size_t maximumAcknowledgedCompletions = 2000;
  static constexpr std::chrono::seconds acknowledgementFutureTolerance{300};
  static constexpr std::chrono::seconds monitoringInterval{15};

  struct Dependencies {
    MainActor& actor;
    UserDefaults& userDefaults;
    // Called before a published property changes (the views refresh from it).
    std::function<void()> announceChange;
    // The wall clock (the tests' virtual one).
    std::function<Date()> now;
    // The router; none builds the default one.
    std::shared_ptr<CodexWindowRouting> windowRouter;
    // The system beep the default router sounds.
    std::function<void()> beep;
  };

  // Loads the two switches and the acknowledgements (bounded, not written back); starts nothing.
  static std::shared_ptr<CodexSessionController> make(std::string codexDirectoryURL, Dependencies dependencies);
  ~CodexSessionController();
  CodexSessionController(const CodexSessionController&) = delete;
  CodexSessionController& operator=(const CodexSessionController&) = delete;

  // ---- Published --------------------------------------------------------------------------------
  // Sessions of every project, in `CodexSessionPresentation::sorted` order, in their presentation
  // state; replaced only when the list differs.
  const std::vector<CodexSessionSummary>& sessions() const { return sessions_; }
  const CodexSessionCreationState& sessionCreationState() const { return sessionCreationState_; }
  bool showsCodexOverviewShortcuts() const { return showsCodexOverviewShortcuts_; }
  bool showsCodexAutomationThreads() const { return showsCodexAutomationThreads_; }

  // ---- Monitoring -------------------------------------------------------------------------------
  // The app shell asks for monitoring each time the main window's content comes on screen.
  void startMonitoring();
  void setApplicationActive(bool active);
  void setOverviewVisible(bool visible);
  bool isOverviewVisible() const { return isOverviewVisible_; }
  // Persisted at once; turning the shortcuts off stops monitoring.
  void setShowsCodexOverviewShortcuts(bool shows);
  // Turning automation threads off removes them from `sessions` at once; while monitoring is
  // wanted, one extra read follows.
  void setShowsCodexAutomationThreads(bool shows);
  bool isMonitoring() const { return monitoringTask_ != nullptr; }
  // One read-and-publish pass (nothing is published when the automation switch changed meanwhile).
  static Async<void> refresh(std::weak_ptr<CodexSessionController> weak, TaskHandle task);

  // ---- Actions of the views ---------------------------------------------------------------------
  // Acknowledges a recent completion of the session, then hands it to the router.
  void open(const CodexSessionSummary& session);
  // Starts a new session for the project, unless one is being created for that folder already.
  void openNewSession(const std::string& projectRoot);
  // The root is not blank, is absolute after "~" expansion and is not "/".
  bool canCreateSession(const std::string& projectRoot) const;
  // Shows the session as completed when its completion is recent and not yet acknowledged.
  void acknowledgeRecentCompletionIfNeeded(const std::string& sessionID, Date now);
  CodexWindowRouting& windowRouter() const { return *windowRouter_; }

  // The acknowledgements as stored: the kept entries of `map`, newest first up to 2,000.
  static std::map<std::string, double> boundedAcknowledgedCompletions(const std::map<std::string, double>& map,
                                                                      Date now);
  static std::map<std::string, double> loadAcknowledgedCompletions(const UserDefaults& from, Date now);
  const std::map<std::string, double>& acknowledgedCompletions() const { return acknowledgedCompletionTimestampsBySessionID_; }

 private:
  CodexSessionController(std::string codexDirectoryURL, Dependencies dependencies);
  void reconcileMonitoring();
  bool isMonitoringWanted() const;
  static Async<void> monitoringLoop(std::weak_ptr<CodexSessionController> weak, TaskHandle task);
  // Reads once; none when nothing is to be published (the reader's pass was discarded).
  static Async<std::optional<std::vector<CodexSessionSummary>>> readForPublishing(
      std::weak_ptr<CodexSessionController> weak, TaskHandle task);
  void pruneAcknowledgedCompletions(Date now);
  void publishSessions(const std::vector<CodexSessionSummary>& list, Date now);
  std::optional<Date> acknowledgedCompletionDate(const std::string& sessionID) const;
  void storeAcknowledgedCompletions();
  void publishCreationState(CodexSessionCreationState state);

  Dependencies dependencies_;
  std::shared_ptr<CodexSessionReader> reader_;
  std::shared_ptr<CodexWindowRouting> windowRouter_;
  std::vector<CodexSessionSummary> sessions_;
  CodexSessionCreationState sessionCreationState_;
  bool showsCodexOverviewShortcuts_;
  bool showsCodexAutomationThreads_;
  TaskHandle monitoringTask_;
  bool isMonitoringRequested_ = false;
  bool isApplicationActive_ = false;
  bool isOverviewVisible_ = false;
  std::map<std::string, double> acknowledgedCompletionTimestampsBySessionID_;
};

}  // namespace velmora::mac
