/*
 * Keeps the list of recent Codex sessions current, remembers which completions were already seen,
 * and passes open and create requests to the window router. The setters feed
 * `reconcileMonitoring`, which starts or cancels one loop; each pass of the loop runs `refresh`,
 * which reads off the main actor, prunes the acknowledgements and publishes. Both coroutines hold
 * the controller weakly, so a running task does not keep it alive. Observers are told through
 * `announceChange` before a published value changes, and not at all when it stays equal.
 */
#include "codex_sessions/codex_session_controller.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

namespace velmora::mac {

namespace {

namespace P = CodexSessionPresentation;
using Date = CodexSessionController::Date;

double secondsSince1970(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

// Stored seconds back as a date, to the nearest microsecond: a double of seconds since 1970 holds a
// time only to a few tenths of a microsecond, so a plain conversion can land just before the very
// completion it acknowledges (the completions themselves are at most microsecond-precise).
Date dateOf(double seconds) {
  // Rounding matters here: 0.9999997 s becomes 1.000000 s, where truncation would give 0.999999 s.
  return Date(std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds)));
}

}  // namespace

// The controller must be owned by a `shared_ptr`, because its tasks and callbacks use
// `weak_from_this`; without such an owner that pointer is empty and they would end at once.
std::shared_ptr<CodexSessionController> CodexSessionController::make(std::string codexDirectoryURL,
                                                                     Dependencies dependencies) {
  return std::shared_ptr<CodexSessionController>(
      new CodexSessionController(std::move(codexDirectoryURL), std::move(dependencies)));
}

// The parameter is moved from first, so the other initialisers read the member `dependencies_`,
// which must be declared before them. Acknowledgements are bounded while loading, so stale entries
// do not survive a restart.
CodexSessionController::CodexSessionController(std::string codexDirectoryURL, Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      reader_(std::make_shared<CodexSessionReader>(std::move(codexDirectoryURL))),
      windowRouter_(dependencies_.windowRouter),
      showsCodexOverviewShortcuts_(CodexOverviewShortcutsPreference::load(dependencies_.userDefaults)),
      showsCodexAutomationThreads_(CodexAutomationThreadPreference::load(dependencies_.userDefaults)),
      acknowledgedCompletionTimestampsBySessionID_(
          loadAcknowledgedCompletions(dependencies_.userDefaults, dependencies_.now())) {
  if (!windowRouter_)
    windowRouter_ = std::make_shared<UnavailableCodexWindowRouter>(dependencies_.actor, dependencies_.beep);
}

CodexSessionController::~CodexSessionController() {
  // The loop would notice the expired weak pointer by itself, but only after its current sleep;
  // cancelling does not wait for that.
  if (monitoringTask_) monitoringTask_->cancel();
}

// ---- Monitoring -------------------------------------------------------------------------------------

bool CodexSessionController::isMonitoringWanted() const {
  return isMonitoringRequested_ && isApplicationActive_ && isOverviewVisible_ && showsCodexOverviewShortcuts_;
}

void CodexSessionController::reconcileMonitoring() {
  // Safe to call after any change of the four conditions, since it compares the wanted state with
  // the present one. The cancelled task is also dropped; otherwise the test below would take it
  // for a running one and monitoring would not resume.
  if (!isMonitoringWanted()) {
    if (monitoringTask_) monitoringTask_->cancel();
    monitoringTask_.reset();
    return;
  }
  if (monitoringTask_) return;  // a running task is kept, never restarted
  std::weak_ptr<CodexSessionController> weak = weak_from_this();
  monitoringTask_ = startTask(dependencies_.actor, [weak](TaskHandle task) { return monitoringLoop(weak, task); });
}

void CodexSessionController::startMonitoring() {
  isMonitoringRequested_ = true;
  reconcileMonitoring();
}

void CodexSessionController::setApplicationActive(bool active) {
  if (active == isApplicationActive_) return;
  isApplicationActive_ = active;
  reconcileMonitoring();
}

void CodexSessionController::setOverviewVisible(bool visible) {
  if (visible == isOverviewVisible_) return;
  isOverviewVisible_ = visible;
  reconcileMonitoring();
}

void CodexSessionController::setShowsCodexOverviewShortcuts(bool shows) {
  if (shows == showsCodexOverviewShortcuts_) return;
  dependencies_.announceChange();
  showsCodexOverviewShortcuts_ = shows;
  CodexOverviewShortcutsPreference::persist(shows, dependencies_.userDefaults);
  reconcileMonitoring();
}

void CodexSessionController::setShowsCodexAutomationThreads(bool shows) {
  if (shows == showsCodexAutomationThreads_) return;
  dependencies_.announceChange();
  showsCodexAutomationThreads_ = shows;
  CodexAutomationThreadPreference::persist(shows, dependencies_.userDefaults);
  // Switching off can be answered from the list at hand, but switching on needs a read, as the
  // list may lack those threads. While monitoring is not wanted no read starts here.
  if (!shows) {
    // They go before any read.
    auto remaining = sessions_;
    std::erase_if(remaining, [](const CodexSessionSummary& s) { return s.isAutomationThread; });
    publishSessions(remaining, dependencies_.now());
  }
  if (!isMonitoringWanted()) return;
  std::weak_ptr<CodexSessionController> weak = weak_from_this();
  // Not kept: reconciliation does not cancel it; it ends with its one pass.
  (void)startTask(dependencies_.actor, [weak](TaskHandle task) { return refresh(weak, task); });
}

// Runs one read and publishes it. The time and the switch value are taken before the read, and the
// reader is held by its own `shared_ptr`, so the controller may be destroyed meanwhile; it is
// locked again afterwards, and a failed lock drops the result.
Async<void> CodexSessionController::refresh(std::weak_ptr<CodexSessionController> weak, TaskHandle task) {
  auto self = weak.lock();
  if (!self) co_return;
  const Date now = self->dependencies_.now();
  const bool switchValue = self->showsCodexAutomationThreads_;
  auto reader = self->reader_;
  MainActor& actor = self->dependencies_.actor;
  self.reset();  // the controller is not held across the read
  OffMainAwaiter<std::optional<std::vector<CodexSessionSummary>>> read(
      actor, task->stopToken(),
      [reader, now, switchValue](std::stop_token) { return reader->loadRecentSessions(now, switchValue); });
  auto list = co_await read;
  self = weak.lock();
  if (!self) co_return;
  // A list read for the other switch value is never published.
  if (list && self->showsCodexAutomationThreads_ != switchValue) co_return;
  // No list is not the same as an empty one. An empty list clears the sessions, while a missing
  // one publishes the present sessions again, so that states depending on `now` still move on.
  const auto published = list ? std::move(*list) : self->sessions_;
  self->pruneAcknowledgedCompletions(now);
  self->publishSessions(published, now);
}

// Each pass is awaited before the sleep, so passes of one loop do not overlap and their spacing is
// the read time plus the interval.
Async<void> CodexSessionController::monitoringLoop(std::weak_ptr<CodexSessionController> weak, TaskHandle task) {
  while (true) {
    if (task->isCancelled() || weak.expired()) co_return;
    auto pass = refresh(weak, task);
    co_await pass;
    auto slept = sleepFor(task, monitoringInterval);
    if (!co_await slept) co_return;
  }
}

// ---- Publishing and acknowledgements ----------------------------------------------------------------

void CodexSessionController::publishSessions(const std::vector<CodexSessionSummary>& list, Date now) {
  std::vector<CodexSessionSummary> shown;
  shown.reserve(list.size());
  for (const auto& session : list) {
    auto copy = session;
    copy.state = P::presentationState(session, acknowledgedCompletionDate(session.id), now);
    shown.push_back(std::move(copy));
  }
  // Sorting comes before the comparison, because both lists must be in presentation order for `==`
  // to recognise an unchanged result.
  shown = P::sorted(std::move(shown));
  if (shown == sessions_) return;  // observers are not woken for an identical list
  dependencies_.announceChange();
  sessions_ = std::move(shown);
}

std::optional<Date> CodexSessionController::acknowledgedCompletionDate(const std::string& sessionID) const {
  const auto it = acknowledgedCompletionTimestampsBySessionID_.find(sessionID);
  if (it == acknowledgedCompletionTimestampsBySessionID_.end()) return std::nullopt;
  return dateOf(it->second);
}

void CodexSessionController::storeAcknowledgedCompletions() {
  UserDefaults::Dictionary stored;
  for (const auto& [id, seconds] : acknowledgedCompletionTimestampsBySessionID_) stored.emplace(id, seconds);
  (void)dependencies_.userDefaults.set(acknowledgedCompletionsKey, std::move(stored));
}

// Records a completion as seen only if the session is listed and currently shows as recently
// completed. The stored time is the completion's, or the last activity when there is none, rather
// than `now`, so it refers to that one completion.
void CodexSessionController::acknowledgeRecentCompletionIfNeeded(const std::string& sessionID, Date now) {
  const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&](const CodexSessionSummary& s) { return s.id == sessionID; });
  if (it == sessions_.end()) return;
  if (P::presentationState(*it, acknowledgedCompletionDate(sessionID), now) != CodexSessionState::recentlyCompleted)
    return;
  // Bounded by the next prune, not here.
  acknowledgedCompletionTimestampsBySessionID_[sessionID] = secondsSince1970(it->completionAt.value_or(it->lastActivityAt));
  storeAcknowledgedCompletions();
  // The list is published again at once so that the new acknowledgement takes effect without
  // waiting for a read. The copy keeps the argument apart from the member that `publishSessions`
  // replaces.
  const auto current = sessions_;
  publishSessions(current, now);
}

// Drops empty ids, non-finite times and times outside the history window, allowing a small
// tolerance into the future. The rest is ordered newest first, with equal times ordered by id, and
// cut to the maximum. For example, with a maximum of two, a at 50, b at 70 and c at 50 leave b and
// a.
std::map<std::string, double> CodexSessionController::boundedAcknowledgedCompletions(
    const std::map<std::string, double>& map, Date now) {
  const double current = secondsSince1970(now);
  const double earliest = current - static_cast<double>(P::historyInterval.count());
  const double latest = current + static_cast<double>(acknowledgementFutureTolerance.count());
  std::vector<std::pair<std::string, double>> kept;
  for (const auto& [id, seconds] : map)
    if (!id.empty() && std::isfinite(seconds) && seconds >= earliest && seconds <= latest) kept.emplace_back(id, seconds);
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (kept.size() > maximumAcknowledgedCompletions) kept.resize(maximumAcknowledgedCompletions);
  return {kept.begin(), kept.end()};
}

// Accepts both number types the store can return and skips other values. A missing key or a value
// that is not a dictionary gives an empty map.
std::map<std::string, double> CodexSessionController::loadAcknowledgedCompletions(const UserDefaults& from, Date now) {
  std::map<std::string, double> loaded;
  const auto stored = from.object(acknowledgedCompletionsKey);
  if (const auto* dictionary = stored ? std::get_if<UserDefaults::Dictionary>(&*stored) : nullptr) {
    for (const auto& [id, value] : *dictionary) {
      if (const auto* number = std::get_if<double>(&value))
        loaded.emplace(id, *number);
      else if (const auto* integer = std::get_if<std::int64_t>(&value))
        loaded.emplace(id, static_cast<double>(*integer));
    }
  }
  return boundedAcknowledgedCompletions(loaded, now);
}

void CodexSessionController::pruneAcknowledgedCompletions(Date now) {
  auto bounded = boundedAcknowledgedCompletions(acknowledgedCompletionTimestampsBySessionID_, now);
  // This runs on every refresh, so the defaults are written only when an entry was really dropped.
  if (bounded == acknowledgedCompletionTimestampsBySessionID_) return;
  acknowledgedCompletionTimestampsBySessionID_ = std::move(bounded);
  storeAcknowledgedCompletions();
}

// ---- Actions ------------------------------------------------------------------------------------------

void CodexSessionController::open(const CodexSessionSummary& session) {
  // The completion is acknowledged before the router is asked, so it counts as seen whatever
  // becomes of the window.
  acknowledgeRecentCompletionIfNeeded(session.id, dependencies_.now());
  windowRouter_->open(session);
}

bool CodexSessionController::canCreateSession(const std::string& projectRoot) const {
  return P::newSessionURL(projectRoot).has_value();
}

void CodexSessionController::publishCreationState(CodexSessionCreationState state) {
  if (state == sessionCreationState_) return;
  dependencies_.announceChange();
  sessionCreationState_ = std::move(state);
}

void CodexSessionController::openNewSession(const std::string& projectRoot) {
  if (!P::canonicalProjectPathForMatching(projectRoot)) {
    // The router refuses such a root itself; nothing is recorded.
    windowRouter_->openNewSession(projectRoot, [](bool) {});
    return;
  }
  // `begin` works on a copy, so a repeated request for a running creation leaves the published
  // state untouched and does not reach the router.
  auto state = sessionCreationState_;
  if (!state.begin(projectRoot)) return;  // a creation for that folder is running
  publishCreationState(std::move(state));
  std::weak_ptr<CodexSessionController> weak = weak_from_this();
  windowRouter_->openNewSession(projectRoot, [weak, projectRoot](bool opened) {
    const auto self = weak.lock();
    if (!self) return;
    // The state is read afresh when the answer arrives, not captured at the start. If a creation
    // for folder B began while A was running, finishing A from a captured copy would erase B.
    auto finished = self->sessionCreationState_;
    finished.finish(projectRoot, opened);
    self->publishCreationState(std::move(finished));
  });
}

}  // namespace velmora::mac
