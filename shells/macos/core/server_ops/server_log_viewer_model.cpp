/*
 * Runs one log window from the main actor: process scans come in through update, and when one
 * names a single verifiable server instance, startStream opens that server's log through the
 * helper on a worker. The worker's batches wait in an inbox until receiveBatch and continueWalk
 * check them in order, flush appends them to the transcript on another worker, and finishAppend
 * resumes the walk. Find searches a transcript snapshot on a worker of its own after a short
 * delay, and searches again when rows arrived meanwhile. Results that come back late are
 * recognised by counters (stream generation, find task generation, find revisions), so a change
 * that makes running work obsolete must advance the matching counter. Workers and timers hold the
 * model weakly, so they cannot keep a discarded window alive.
 */
#include "server_ops/server_log_viewer_model.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <stop_token>

#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Status = ServerLogViewerStatus;

constexpr std::string_view transcriptNotCreated = "The private log transcript could not be created.";
constexpr std::string_view transcriptNotReset = "The private log transcript could not be reset.";
constexpr std::string_view transcriptUnavailable = "The private log transcript is unavailable.";
constexpr std::string_view transcriptIncomplete = "The private log transcript could not retain the complete stream.";
constexpr std::string_view outOfOrder = "The helper emitted an out-of-order log stream.";
constexpr std::string_view differentIdentity = "The helper opened a different server identity.";

Status failed(std::uint32_t pid, std::string_view message) { return {Status::Failed{pid, std::string(message)}}; }

// The stream's reader waits here until the main actor has handled the batch it delivered.
// Batches the stream's reading thread has received and the main actor has not yet taken. The
// reader keeps draining the engine while one handling runs (so the engine never waits on the app's
// turn), and only waits once the queued text passes the bound; each handling takes everything
// queued as one batch, in order.
struct StreamInbox {
  // Compared with what is already queued, before the new batch is added, so the queue can exceed
  // the limit by one batch, and a batch larger than the limit still gets through.
  static constexpr std::size_t byteLimit = 4 * 1024 * 1024;
  std::mutex mutex;
  // The _any variant is needed because both worker waits also take a stop token, which lets
  // cancellation wake them.
  std::condition_variable_any changed;
  std::vector<ServerLogStreamDecodeResult> queued;
  std::size_t queuedBytes = 0;
  // True from the first posted delivery until a delivery finds the queue empty, so at most one
  // delivery is under way at a time and batches stay in order.
  bool handling = false;
};

// Every result costs a flat 16 bytes besides its text, so empty lines and non-line events count
// towards the bound too. A three-byte line and an opened event make 19 + 16 = 35.
std::size_t textBytes(const std::vector<ServerLogStreamDecodeResult>& batch) {
  std::size_t bytes = 0;
  for (const auto& result : batch) {
    const auto* event = std::get_if<ServerLogStreamEvent>(&result);
    const auto* line = event ? std::get_if<ServerLogStreamEvent::Line>(&event->value) : nullptr;
    bytes += line ? line->line.size() + 16 : 16;
  }
  return bytes;
}

}  // namespace

// The position in one batch, kept on the heap because the walk is spread over several main actor
// turns: it stops at each append and goes on from the same index once the rows are stored.
struct ServerLogViewerViewModel::BatchWalk {
  std::vector<ServerLogStreamDecodeResult> batch;
  std::size_t index = 0;
  std::vector<ServerLogLine> pending;
  // Runs ahead of the transcript: it starts at the last stored sequence and advances as lines
  // become pending, before they are written.
  std::optional<std::uint64_t> lastSequence;
  ServerLogProcessInstance instance;
  std::uint64_t generation = 0;
  std::function<void()> done;

  // Tells the inbox that this batch is handled. Each way out of a walk has to reach this, or the
  // stream worker keeps waiting until it is cancelled. Clearing the callback first makes a second
  // call harmless.
  void finish() {
    if (auto call = std::exchange(done, nullptr)) call();
  }
};

std::optional<std::string> ServerLogViewerStatus::detailMessage() const {
  if (const auto* s = std::get_if<Unverifiable>(&value))
    return "Found " + std::to_string(s->matchCount) +
           " matching server process(es), but the exact process instance could not be verified. Logs remain "
           "disconnected.";
  if (const auto* s = std::get_if<Ambiguous>(&value))
    return "Found " + std::to_string(s->matchCount) +
           " matching servers, but no unique UI-port owner. Logs remain disconnected.";
  if (const auto* s = std::get_if<Ended>(&value)) return s->reason;
  if (const auto* s = std::get_if<Failed>(&value)) return s->message;
  return std::nullopt;
}

// The model has to be owned by a shared_ptr, because its timers and workers reach it through
// weak_from_this.
std::shared_ptr<ServerLogViewerViewModel> ServerLogViewerViewModel::make(ServerLogViewerTarget target,
                                                                         ServerLogViewerDependencies dependencies) {
  return std::shared_ptr<ServerLogViewerViewModel>(
      new ServerLogViewerViewModel(std::move(target), std::move(dependencies)));
}

ServerLogViewerViewModel::ServerLogViewerViewModel(ServerLogViewerTarget target,
                                                   ServerLogViewerDependencies dependencies)
    : target_(std::move(target)), dependencies_(std::move(dependencies)) {
  // Zero stands for "not given"; the viewer's own process is then the parent passed to the stream
  // client.
  if (dependencies_.parentProcessID == 0) dependencies_.parentProcessID = static_cast<std::int32_t>(::getpid());
  makeTranscript();
}

ServerLogViewerViewModel::~ServerLogViewerViewModel() {
  // Cancelled workers wake from their waits and are joined here.
  for (auto& [generation, task] : streamTasks_) task->cancel();
  // Everything is cancelled before anything is joined, so the workers wind down together and not
  // one after another.
  if (appendTask_) appendTask_->cancel();
  streamTasks_.clear();
  appendTask_.reset();
  retiredAppendTasks_.clear();
  abandonFindTask();
  retiredFindTasks_.clear();
  if (transcript_) transcript_->close();
}

// A failure is not reported here. It leaves transcript_ null, which startStream and flush check
// and turn into a failed status.
void ServerLogViewerViewModel::makeTranscript() {
  transcript_.reset();
  transcriptSnapshot_.reset();
  auto created = ServerLogTranscript::create(dependencies_.measurer);
  if (!created) return;
  transcript_ = std::shared_ptr<ServerLogTranscript>(std::move(*created));
  if (auto snapshot = transcript_->snapshot()) transcriptSnapshot_ = *snapshot;
}

void ServerLogViewerViewModel::changed() {
  if (observer_) observer_();
}

void ServerLogViewerViewModel::update(const std::optional<ProcessScanSnapshot>& snapshot) {
  if (isClosed_) return;
  if (!snapshot) {
    // A missing scan says nothing about the server, so a running stream, or the outcome of a
    // finished one, stays on screen.
    if (activeInstance_ || suppressedCompletedInstanceID_) return;
    status_ = {Status::Waiting{}};
    changed();
    return;
  }
  const ServerLogProcessSelection selection = ServerLogProcessSelector::select(target_, snapshot);
  // Scans never interrupt a running stream; it is given up through complete or close.
  if (activeInstance_) return;
  if (const auto* matched = std::get_if<ServerLogProcessSelection::Matched>(&selection.value)) {
    const std::optional<std::string> id = matched->entry.processInstanceID();
    // Without an instance ID the process cannot be told apart from a later one with the same PID.
    // A suppressed ID belongs to an instance whose log already ended or failed, and opening it
    // again would repeat on every scan.
    if (!id || id == suppressedCompletedInstanceID_) return;
    startStream({matched->entry.pid, *id});
  } else if (const auto* unverifiable = std::get_if<ServerLogProcessSelection::Unverifiable>(&selection.value)) {
    status_ = {Status::Unverifiable{unverifiable->matchCount}};
    changed();
  } else if (const auto* ambiguous = std::get_if<ServerLogProcessSelection::Ambiguous>(&selection.value)) {
    status_ = {Status::Ambiguous{ambiguous->matchCount}};
    changed();
  } else {
    // The scan no longer offers a candidate, so the suppression has served its purpose. Once a PID
    // has been displayed, its last status and label stay, so the reader can still see how that log
    // ended.
    suppressedCompletedInstanceID_.reset();
    if (!displayedPID_) {
      sourceLabel_.reset();
      status_ = {Status::Waiting{}};
      changed();
    }
  }
}

// Lifting the suppression is what lets the same process instance be opened a second time. While a
// stream is active, update leaves it alone.
void ServerLogViewerViewModel::retry(const std::optional<ProcessScanSnapshot>& snapshot) {
  if (isClosed_) return;
  suppressedCompletedInstanceID_.reset();
  update(snapshot);
}

// Both revisions advance so that no search of the previous rows can be applied to the new ones.
// The query and its mode are kept, and startStream then asks for a fresh search with them.
void ServerLogViewerViewModel::resetFindForNewBuffer() {
  ++findBufferRevision_;
  ++findConfigurationRevision_;
  abandonFindTask();
  searchResult_ = ServerLogSearchResult::empty();
  selectedFindMatch_.reset();
  selectFirstOnNextFindResult_ = false;
}

void ServerLogViewerViewModel::presentFind() {
  if (isClosed_) return;
  isFindPresented_ = true;
  changed();
  requestFindRefresh(false, false);
}

void ServerLogViewerViewModel::setFindQuery(std::string query) {
  if (query == findQuery_) return;
  findQuery_ = std::move(query);
  changed();
  requestFindRefresh(true, true);
}

void ServerLogViewerViewModel::toggleFindMode() {
  findMode_ =
      findMode_ == ServerLogSearchMode::literal ? ServerLogSearchMode::regularExpression : ServerLogSearchMode::literal;
  changed();
  requestFindRefresh(true, true);
}

void ServerLogViewerViewModel::toggleFindCaseSensitivity() {
  isFindCaseSensitive_ = !isFindCaseSensitive_;
  changed();
  requestFindRefresh(true, true);
}

// A changed query or mode abandons the running search, whose matches would answer the wrong
// question. New rows alone do not: the search finishes, its result is shown, and finishFindTask
// starts another round.
void ServerLogViewerViewModel::requestFindRefresh(bool configurationChanged, bool resetSelection) {
  if (configurationChanged) {
    ++findConfigurationRevision_;
    abandonFindTask();
  }
  if (resetSelection) {
    selectedFindMatch_.reset();
    searchResult_ = ServerLogSearchResult::empty();
    selectFirstOnNextFindResult_ = true;
  }
  if (hasActiveFindQuery()) {
    isFindUpdating_ = true;
    // A pending or running task is left alone, so a steady flow of appended lines cannot keep
    // pushing the search back.
    if (!findTask_) startFindTask();
  } else {
    searchResult_ = ServerLogSearchResult::empty();
    selectedFindMatch_.reset();
    isFindUpdating_ = false;
    selectFirstOnNextFindResult_ = false;
  }
  changed();
}

void ServerLogViewerViewModel::abandonFindTask() {
  // Advanced even when no task exists, so a timer or completion already on its way no longer
  // matches.
  ++findTaskGeneration_;
  if (!findTask_) return;
  findTask_->debounce.cancel();
  if (findTask_->search) {
    findTask_->search->cancel();
    // Destroying a worker joins it, which would hold up the main actor until the search noticed
    // the cancellation, so it is set aside to be released later.
    retiredFindTasks_.push_back(std::move(findTask_->search));
  }
  findTask_.reset();
}

void ServerLogViewerViewModel::startFindTask() {
  if (isClosed_ || !hasActiveFindQuery()) {
    isFindUpdating_ = false;
    return;
  }
  const std::uint64_t taskGeneration = ++findTaskGeneration_;
  const std::weak_ptr<ServerLogViewerViewModel> weak = weak_from_this();
  // The task starts with only its timer; the search worker is added by runFindSearch when the
  // delay has passed. Typing during the delay replaces the task, so intermediate queries are not
  // searched.
  findTask_ = FindTask{dependencies_.actor->postAfter(findDebounce,
                                                      [weak, taskGeneration] {
                                                        if (auto self = weak.lock())
                                                          self->runFindSearch(taskGeneration);
                                                      }),
                       nullptr};
}

void ServerLogViewerViewModel::runFindSearch(std::uint64_t taskGeneration) {
  if (taskGeneration != findTaskGeneration_) return;
  if (isClosed_ || !hasActiveFindQuery()) {
    finishFindTask(taskGeneration, std::nullopt);
    return;
  }
  // Taken in the same turn as the query and snapshot copied below, so the pair identifies exactly
  // what this search covers.
  const FindRevisions revisions{findConfigurationRevision_, findBufferRevision_};
  if (!transcript_ || !transcriptSnapshot_) {
    applyFindResult({{}, false, ServerLogSearchError{ServerLogSearchError::Kind::transcriptUnavailable, 0}}, false);
    finishFindTask(taskGeneration, revisions);
    return;
  }
  ServerLogSearchQuery query{findQuery_,
                             findMode_,
                             isFindCaseSensitive_,
                             ServerLogSearchEngine::defaultMaximumQueryUTF8Bytes,
                             ServerLogSearchEngine::defaultMaximumMatches,
                             ServerLogSearchEngine::defaultMaximumRegexEvaluationDuration};
  auto result = std::make_shared<ServerLogSearchResult>();
  // The worker gets its own copies of the query and snapshot, because the main actor may change
  // both while the search runs.
  auto work = [transcript = transcript_, snapshot = *transcriptSnapshot_, query = std::move(query),
               result](std::stop_token stop) {
    *result = ServerLogSearchEngine::search(*transcript, snapshot, query, stop);
  };
  const std::weak_ptr<ServerLogViewerViewModel> weak = weak_from_this();
  auto done = [weak, taskGeneration, revisions, result](bool cancelled) {
    auto self = weak.lock();
    if (!self) return;
    self->retiredFindTasks_.clear();
    if (cancelled || self->isClosed_) {
      self->finishFindTask(taskGeneration, std::nullopt);
      return;
    }
    // The buffer revision is deliberately not compared: matches from slightly older rows are
    // better than none, and finishFindTask sees the difference and searches again. The request to
    // select the first match is used up only when a result is applied.
    if (taskGeneration == self->findTaskGeneration_ && revisions.configuration == self->findConfigurationRevision_) {
      self->applyFindResult(std::move(*result), std::exchange(self->selectFirstOnNextFindResult_, false));
    }
    self->finishFindTask(taskGeneration, revisions);
  };
  findTask_->search = std::make_unique<MainTask>(*dependencies_.actor, std::move(work), std::move(done));
}

// The selected match survives a refresh if the new result still contains it, so appended lines do
// not move the reader away. Otherwise the first match is taken only when the query or mode
// changed; in other cases nothing is selected.
void ServerLogViewerViewModel::applyFindResult(ServerLogSearchResult result, bool selectFirst) {
  const std::optional<ServerLogSearchOccurrence> previous = selectedFindMatch_;
  searchResult_ = std::move(result);
  selectedFindMatch_.reset();
  if (!searchResult_.error && !searchResult_.occurrences.empty()) {
    const auto& occurrences = searchResult_.occurrences;
    if (previous && std::ranges::find(occurrences, *previous) != occurrences.end())
      selectedFindMatch_ = previous;
    else if (selectFirst)
      selectedFindMatch_ = occurrences.front();
  }
  changed();
}

// Ends a find round and decides whether another is needed. Passing no revisions means nothing
// usable was produced, which forces a new round while a query is active.
void ServerLogViewerViewModel::finishFindTask(std::uint64_t taskGeneration, std::optional<FindRevisions> revisions) {
  if (taskGeneration != findTaskGeneration_) return;
  // The finished worker is kept until the next turn: this may run inside its own completion.
  if (findTask_ && findTask_->search) retiredFindTasks_.push_back(std::move(findTask_->search));
  findTask_.reset();
  if (isClosed_ || !hasActiveFindQuery()) {
    isFindUpdating_ = false;
  } else if (!revisions || revisions->configuration != findConfigurationRevision_ ||
             revisions->buffer != findBufferRevision_) {
    // For example, a search started at buffer revision 7 finishes when the buffer is at 8, so it
    // runs again. The new round goes through the delay too, which limits how often a busy log is
    // searched.
    startFindTask();
  } else {
    isFindUpdating_ = false;
  }
  changed();
}

void ServerLogViewerViewModel::selectFindMatch(int offset) {
  const auto& occurrences = searchResult_.occurrences;
  if (occurrences.empty()) {
    selectedFindMatch_.reset();
    changed();
    return;
  }
  const auto n = static_cast<std::int64_t>(occurrences.size());
  const auto found = selectedFindMatch_ ? std::ranges::find(occurrences, *selectedFindMatch_) : occurrences.end();
  if (found == occurrences.end()) {
    // With no usable selection, stepping backwards begins at the last match and stepping forwards
    // at the first.
    selectedFindMatch_ = offset < 0 ? occurrences.back() : occurrences.front();
  } else {
    const std::int64_t i = found - occurrences.begin();
    // Wraps in both directions. With n = 3 and i = 0, an offset of -1 gives (0 - 1 + 3) % 3 = 2,
    // and -4 gives the same, because -4 % 3 is -1. Adding n keeps the operand from being negative.
    const std::int64_t next = ((i + (offset % n)) + n) % n;
    const ServerLogSearchOccurrence previous = *found;
    selectedFindMatch_ = occurrences[static_cast<std::size_t>(next)];
    // With a single match the step lands where it began, so the selection looks unchanged; the
    // revision records that navigation was asked for again.
    if (*selectedFindMatch_ == previous) ++findNavigationRevision_;
  }
  changed();
}

void ServerLogViewerViewModel::dismissFind() {
  ++findConfigurationRevision_;
  abandonFindTask();
  isFindPresented_ = false;
  setFindQuery("");
  // Cleared here as well because setFindQuery returns at once when the query is already empty.
  selectedFindMatch_.reset();
  searchResult_ = ServerLogSearchResult::empty();
  isFindUpdating_ = false;
  selectFirstOnNextFindResult_ = false;
  changed();
}

std::string ServerLogViewerViewModel::findResultLabel() const {
  if (findQuery_.empty()) return "";
  if (searchResult_.error) return searchResult_.error->message();
  const auto& occurrences = searchResult_.occurrences;
  // Shown only while there is nothing to count, so earlier matches stay visible during a refresh.
  if (isFindUpdating_ && occurrences.empty()) return "Searching\u2026";
  if (occurrences.empty()) return "No matches";
  const std::string plus = searchResult_.isTruncated ? "+" : "";
  if (selectedFindMatch_) {
    // The third of 12 matches in a truncated result reads "3 of 12+"; with nothing selected it is
    // "12+ matches".
    if (const auto found = std::ranges::find(occurrences, *selectedFindMatch_); found != occurrences.end())
      return std::to_string(found - occurrences.begin() + 1) + " of " + std::to_string(occurrences.size()) + plus;
  }
  return std::to_string(occurrences.size()) + plus + " matches";
}

std::string ServerLogViewerViewModel::findResultHelp() const {
  if (searchResult_.error) return searchResult_.error->message();
  if (searchResult_.isTruncated)
    return "Find reached the bounded " + std::to_string(searchResult_.matchCount()) +
           "-match display limit across the transcript.";
  if (findQuery_.empty()) return "Find in the current log transcript";
  return std::to_string(searchResult_.matchCount()) + " matches in " +
         std::to_string(searchResult_.matchingLineCount()) + " lines";
}

void ServerLogViewerViewModel::startStream(const ServerLogProcessInstance& instance) {
  if (!transcript_) {
    displayedPID_ = instance.pid;
    status_ = failed(instance.pid, transcriptNotCreated);
    // Suppressed so that the next scan does not repeat the same failure; retry lifts it.
    suppressedCompletedInstanceID_ = instance.processInstanceID;
    changed();
    return;
  }
  // Advanced before the old work is cancelled, so that completions and batches of the previous
  // stream fail their generation check from here on.
  ++generation_;
  cancelStreamTasks();
  auto reset = transcript_->reset();
  resetFindForNewBuffer();
  sourceLabel_.reset();
  // No line is accepted until the new stream has sent its opened event with the expected PID.
  openedPID_.reset();
  terminalEventReceived_ = false;
  displayedPID_ = instance.pid;
  if (!reset) {
    isFindUpdating_ = false;
    // A transcript that cannot start over is replaced for the next attempt.
    transcript_->close();
    makeTranscript();
    status_ = failed(instance.pid, transcriptNotReset);
    suppressedCompletedInstanceID_ = instance.processInstanceID;
    changed();
    return;
  }
  transcriptSnapshot_ = *reset;
  requestFindRefresh(false, false);
  activeInstance_ = instance;
  suppressedCompletedInstanceID_.reset();
  status_ = {Status::Connecting{instance.pid}};
  changed();

  const std::uint64_t generation = generation_;
  const std::weak_ptr<ServerLogViewerViewModel> weak = weak_from_this();
  MainActor& actor = *dependencies_.actor;
  // Written by the worker and read by the completion. It stays empty when the stream ends without
  // an error.
  auto outcome = std::make_shared<std::optional<EngineCallError>>();
  auto work = [weak, &actor, outcome, instance, generation, target = target_, client = dependencies_.client,
               resolve = dependencies_.resolveEngine, parent = dependencies_.parentProcessID](std::stop_token stop) {
    // A missing resolver is treated like a helper that was not found.
    auto executable = resolve ? resolve() : std::unexpected(EngineCommandError{EngineCommandError::BinaryNotFound{}});
    if (!executable) {
      *outcome = EngineCallError{executable.error()};
      return;
    }
    auto inbox = std::make_shared<StreamInbox>();
    // On the main actor: hands everything queued to the model, and again once that is handled.
    auto deliver = std::make_shared<std::function<void()>>();
    *deliver = [weak, inbox, instance, generation, &actor, deliverWeak = std::weak_ptr(deliver)] {
      std::vector<ServerLogStreamDecodeResult> batch;
      {
        std::lock_guard lock(inbox->mutex);
        // Taking the whole queue frees its space at once, so a waiting reader can go on while this
        // batch is still being handled.
        batch = std::exchange(inbox->queued, {});
        inbox->queuedBytes = 0;
      }
      inbox->changed.notify_all();
      const auto next = [inbox, &actor, deliverWeak] {
        std::unique_lock lock(inbox->mutex);
        // The delivery function refers to itself weakly, as a strong capture would be a cycle that
        // is never freed.
        auto again = deliverWeak.lock();
        if (!inbox->queued.empty() && again) {
          lock.unlock();
          // Posted and not called directly, so other main actor work gets a turn between batches
          // and the stack does not grow. The handling flag stays set, which keeps receive from
          // posting a second delivery.
          actor.post([again] { (*again)(); });
          return;
        }
        // Cleared under the same lock that saw the queue empty. A batch arriving at this moment
        // was either seen above or finds the flag cleared and posts its own delivery, so none is
        // left behind.
        inbox->handling = false;
        lock.unlock();
        inbox->changed.notify_all();
      };
      if (auto self = weak.lock()) {
        self->receiveBatch(std::move(batch), instance, generation, next);
      } else {
        // Even with the model gone the queue must drain, or the worker's final wait would not end
        // by itself.
        next();
      }
    };
    auto receive = [inbox, deliver, &actor, stop](std::vector<ServerLogStreamDecodeResult> batch) {
      std::unique_lock lock(inbox->mutex);
      inbox->changed.wait(lock, stop, [&] { return inbox->queuedBytes < StreamInbox::byteLimit; });
      // A cancelled stream drops the batch, since the model would no longer accept it.
      if (stop.stop_requested()) return;
      inbox->queuedBytes += textBytes(batch);
      std::move(batch.begin(), batch.end(), std::back_inserter(inbox->queued));
      // The delivery already under way will find this batch when it finishes its current one.
      if (inbox->handling) return;
      inbox->handling = true;
      lock.unlock();
      actor.post([deliver] { (*deliver)(); });
    };
    auto result = client->stream(*executable, target, instance.pid, instance.processInstanceID, parent, receive, stop);
    // The stream's outcome counts only after every batch it delivered was handled.
    {
      std::unique_lock lock(inbox->mutex);
      // Without this wait, complete could clear activeInstance_ while lines were still queued, and
      // receiveBatch would then discard the end of the log. Cancellation also ends the wait.
      inbox->changed.wait(lock, stop, [&] { return !inbox->handling && inbox->queued.empty(); });
    }
    if (!result) *outcome = result.error();
  };
  // The cancelled flag is ignored on purpose: decide cancels the current stream, and complete must
  // still run to release activeInstance_. Streams that were replaced are turned away there by
  // their generation.
  auto done = [weak, outcome, instance, generation](bool) {
    auto self = weak.lock();
    if (!self) return;
    self->complete(instance, generation, *outcome);
    self->streamTasks_.erase(generation);
  };
  // Keyed by generation, so a cancelled stream can wind down while its successor is already
  // running.
  streamTasks_[generation] = std::make_unique<MainTask>(actor, std::move(work), std::move(done));
}

// Cancels without joining, so the main actor does not block. Stream tasks stay in the map until
// their completions erase them, and the append moves to the retired list.
void ServerLogViewerViewModel::cancelStreamTasks() {
  for (auto& [generation, task] : streamTasks_) task->cancel();
  if (appendTask_) {
    appendTask_->cancel();
    retiredAppendTasks_.push_back(std::move(appendTask_));
  }
}

void ServerLogViewerViewModel::cancelCurrentStreamTask() {
  if (auto found = streamTasks_.find(generation_); found != streamTasks_.end()) found->second->cancel();
}

void ServerLogViewerViewModel::receiveBatch(std::vector<ServerLogStreamDecodeResult> batch,
                                            const ServerLogProcessInstance& instance, std::uint64_t generation,
                                            std::function<void()> done) {
  auto walk = std::make_shared<BatchWalk>();
  walk->done = std::move(done);
  // Batches of a replaced stream, or ones that follow a terminal event, are dropped, but the inbox
  // is still told they are done.
  if (isClosed_ || generation != generation_ || activeInstance_ != instance || terminalEventReceived_) {
    walk->finish();
    return;
  }
  walk->batch = std::move(batch);
  walk->instance = instance;
  walk->generation = generation;
  // Carries the ordering check over from the previous batch; with nothing stored yet, any first
  // sequence is accepted.
  walk->lastSequence = transcriptSnapshot_ ? transcriptSnapshot_->lastSequence : std::nullopt;
  continueWalk(std::move(walk));
}

// Settles the stream's final status from an event. The flag is set before cancelling so that
// complete keeps this status and does not replace it with the cancellation that follows.
void ServerLogViewerViewModel::decide(ServerLogViewerStatus status) {
  terminalEventReceived_ = true;
  status_ = std::move(status);
  changed();
  cancelCurrentStreamTask();
}

void ServerLogViewerViewModel::continueWalk(std::shared_ptr<BatchWalk> walk) {
  const std::uint32_t pid = walk->instance.pid;
  while (walk->index < walk->batch.size()) {
    ServerLogStreamDecodeResult& result = walk->batch[walk->index];
    auto* event = std::get_if<ServerLogStreamEvent>(&result);
    auto* line = event ? std::get_if<ServerLogStreamEvent::Line>(&event->value) : nullptr;
    if (line && openedPID_ == pid && (!walk->lastSequence || line->sequence > *walk->lastSequence)) {
      // Each result is looked at once: the text moves on.
      walk->pending.push_back({line->sequence, std::move(line->line)});
      walk->lastSequence = line->sequence;
      ++walk->index;
      continue;
    }
    // Everything else ends a run of lines: what is pending is written first.
    if (!walk->pending.empty()) {
      flush(std::move(walk));
      return;
    }
    if (!event) {
      decide(failed(pid, rawValue(std::get<ServerLogStreamDecodeFailure>(result))));
      walk->finish();
      return;
    }
    // Reached by a line whose sequence does not increase, and by one that arrives before the
    // opened event.
    if (line) {
      decide(failed(pid, outOfOrder));
      walk->finish();
      return;
    }
    if (const auto* opened = std::get_if<ServerLogStreamEvent::Opened>(&event->value)) {
      // A second opened event is refused as well, even when it names the same process.
      if (openedPID_ || opened->pid != pid || opened->applicationName != target_.applicationName()) {
        decide(failed(pid, differentIdentity));
        walk->finish();
        return;
      }
      openedPID_ = opened->pid;
      sourceLabel_ = opened->sourceLabel;
      status_ = {Status::Streaming{pid}};
      changed();
      ++walk->index;
      continue;
    }
    if (const auto* ended = std::get_if<ServerLogStreamEvent::Ended>(&event->value)) {
      decide({Status::Ended{pid, endedReasonText(ended->reason)}});
    } else {
      decide(failed(pid, std::get<ServerLogStreamEvent::Error>(event->value).message));
    }
    walk->finish();
    return;
  }
  // The batch ended in a run of lines. After the append the walk comes back with nothing pending
  // and finishes below.
  if (!walk->pending.empty()) {
    flush(std::move(walk));
    return;
  }
  walk->finish();
}

void ServerLogViewerViewModel::flush(std::shared_ptr<BatchWalk> walk) {
  if (!transcript_) {
    decide(failed(walk->instance.pid, transcriptUnavailable));
    walk->finish();
    return;
  }
  // Starts out as an error, so an append that never ran cannot pass for a stored one.
  auto outcome = std::make_shared<TranscriptResult<ServerLogTranscriptSnapshot>>(
      std::unexpected(ServerLogTranscriptError{ServerLogTranscriptError::Kind::closed}));
  // Emptying pending here is what keeps the resumed walk from writing the same lines twice.
  auto lines = std::make_shared<std::vector<ServerLogLine>>(std::exchange(walk->pending, {}));
  const std::weak_ptr<ServerLogViewerViewModel> weak = weak_from_this();
  auto work = [transcript = transcript_, lines, outcome](std::stop_token) { *outcome = transcript->append(*lines); };
  auto done = [weak, walk, outcome](bool cancelled) {
    if (auto self = weak.lock())
      self->finishAppend(walk, std::move(*outcome), cancelled);
    else
      walk->finish();
  };
  appendTask_.reset();  // its worker has returned: its result is what led here
  appendTask_ = std::make_unique<MainTask>(*dependencies_.actor, std::move(work), std::move(done));
}

void ServerLogViewerViewModel::finishAppend(std::shared_ptr<BatchWalk> walk,
                                            TranscriptResult<ServerLogTranscriptSnapshot> result, bool cancelled) {
  // Cancelled appends are joined here, off their own threads.
  retiredAppendTasks_.clear();
  // The outcome belongs to a stream that is no longer current, so it must not touch the snapshot
  // or status; only the inbox is released.
  if (cancelled || isClosed_ || walk->generation != generation_ || activeInstance_ != walk->instance) {
    walk->finish();
    return;
  }
  if (result) {
    transcriptSnapshot_ = *result;
    // Marks a search already running as out of date, so that finishFindTask follows it with one
    // that covers the new rows.
    ++findBufferRevision_;
    changed();
    if (hasActiveFindQuery()) requestFindRefresh(false, false);
    continueWalk(std::move(walk));
    return;
  }
  // A failed append adds no rows, so the earlier snapshot stays in use as long as the transcript
  // still answers.
  if (!transcript_ || !transcript_->snapshot()) transcriptSnapshot_.reset();
  decide(failed(walk->instance.pid, transcriptIncomplete));
  walk->finish();
}

void ServerLogViewerViewModel::complete(const ServerLogProcessInstance& instance, std::uint64_t generation,
                                        std::optional<EngineCallError> error) {
  if (isClosed_ || generation != generation_ || activeInstance_ != instance) return;
  activeInstance_.reset();
  // The process may well outlive its stream, and without this the next scan would open the same
  // log again.
  suppressedCompletedInstanceID_ = instance.processInstanceID;
  // A status already settled by decide takes precedence over the way the stream call returned.
  if (!terminalEventReceived_) {
    if (!error)
      status_ = {Status::Ended{instance.pid, "The log stream ended."}};
    else if (std::holds_alternative<CancellationError>(*error))
      status_ = {Status::Ended{instance.pid, "The log stream was cancelled."}};
    else
      status_ = failed(instance.pid, displayError(*error));
  }
  changed();
}

// The closed flag and the counters change first, so callbacks still on their way find themselves
// outdated. Observers are not notified, and cancelled workers may still be winding down when this
// returns.
void ServerLogViewerViewModel::close() {
  if (isClosed_) return;
  isClosed_ = true;
  ++generation_;
  ++findConfigurationRevision_;
  ++findBufferRevision_;
  cancelStreamTasks();
  abandonFindTask();
  activeInstance_.reset();
  isFindUpdating_ = false;
  if (transcript_) transcript_->close();
}

std::string ServerLogViewerViewModel::displayError(const EngineCallError& error) {
  const auto* command = std::get_if<EngineCommandError>(&error);
  if (!command) return "Unable to open this server log.";
  if (command->as<EngineCommandError::BinaryNotFound>())
    return "The bundled Velmora helper is unavailable. Rebuild and relaunch the app.";
  if (command->as<EngineCommandError::BinaryNotExecutable>()) return "The bundled Velmora helper cannot be executed.";
  if (const auto* exit = command->as<EngineCommandError::NonZeroExit>()) {
    // The helper's own error output is the most specific explanation there is, so it is shown
    // whenever it is more than whitespace.
    const std::string_view text = text::trim(exit->stderr);
    return text.empty() ? "The log helper exited with an error." : std::string(text);
  }
  if (command->as<EngineCommandError::TimedOut>()) return "The log helper timed out.";
  return "Unable to open this server log.";
}

std::string ServerLogViewerViewModel::endedReasonText(std::string_view reasonCode) {
  if (reasonCode == "server_exited" || reasonCode == "server_stopped") return "The server process exited.";
  if (reasonCode == "parent_exited") return "The viewer process exited.";
  if (reasonCode == "source_replaced") return "The server replaced its log source.";
  // An unknown code is made readable: underscores become spaces and each word is capitalised, so
  // "disk_FULL" gives "Disk Full."
  std::string text;
  bool wordStart = true;
  for (const char c : reasonCode) {
    const char ch = c == '_' ? ' ' : c;
    if (ch == ' ') {
      text.push_back(ch);
      wordStart = true;
    } else {
      text += wordStart ? text::ascii_upper(std::string_view(&ch, 1)) : text::ascii_lower(std::string_view(&ch, 1));
      wordStart = false;
    }
  }
  return text + ".";
}

}  // namespace velmora::mac
