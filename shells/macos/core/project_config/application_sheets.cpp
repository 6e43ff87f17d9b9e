/*
 * Holds the state behind two sheets, the server heap limit and the VM arguments, both driven by
 * begin, finish and fail calls. A begin call raises the loading or saving flag, and the matching
 * finish or fail call lowers it. The draft is judged afresh on each query against the loaded
 * snapshot, so no parsed value is stored. A save request pairs the edit with the snapshot's
 * revision, and the snapshot handed to finishSave becomes the new baseline.
 */
#include "project_config/application_sheets.hpp"

#include "server_settings/vm_arguments_presentation.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// A blank message of the client's own falls back to a fixed sentence. The last line takes
// EngineCallError as the only other alternative; std::get would throw for a third one.
std::string applicationVMArgumentsFailureText(const IDEApplicationVMArgumentsFailure& failure) {
  if (const auto* own = std::get_if<IDEApplicationVMArgumentsError>(&failure)) {
    const auto trimmed = text::trim(own->message);
    if (!trimmed.empty()) return std::string(trimmed);
    return "Unable to save VM arguments.";
  }
  return describe(std::get<EngineCallError>(failure));
}

std::optional<std::uint64_t> IDEApplicationMemoryLimitSheetModel::currentLimit() const {
  if (!snapshot_) return std::nullopt;
  return snapshot_->effectiveMaxHeapBytes();
}

// An empty result means either that the switch is off or that the draft doesn't parse, so callers
// must tell the two apart first, as canSave does.
std::optional<std::uint64_t> IDEApplicationMemoryLimitSheetModel::requestedLimit() const {
  if (!customLimit_) return std::nullopt;
  return IDEApplicationMemoryLimitEdit::parseGB(draft_);
}

bool IDEApplicationMemoryLimitSheetModel::canSave() const {
  if (!snapshot_ || snapshot_->serverMemoryLimitError) return false;
  if (isLoading_ || isSaving_) return false;
  // Without this test an unparsable draft would compare below as "no limit" and could be saved as
  // a removal of the current one.
  if (customLimit_ && !IDEApplicationMemoryLimitEdit::parseGB(draft_)) return false;
  return requestedLimit() != currentLimit();
}

bool IDEApplicationMemoryLimitSheetModel::isSwitchEnabled() const {
  return snapshot_ && !isSaving_ && !snapshot_->serverMemoryLimitError;
}

// Turning the switch off leaves the draft text in place, so the switch is tested before the draft.
std::optional<std::string> IDEApplicationMemoryLimitSheetModel::megabytesText() const {
  if (!customLimit_) return std::nullopt;
  const auto bytes = IDEApplicationMemoryLimitEdit::parseGB(draft_);
  if (!bytes) return std::nullopt;
  return "(" + IDEApplicationMemoryLimitEdit::formatMB(*bytes) + " MB)";
}

std::string IDEApplicationMemoryLimitSheetModel::explanation() const {
  return customLimit_ ? "JVM heap (Xmx), not total RAM. Adaptive Memory may use less, never more."
                      : "Uses the existing Application settings and Adaptive Memory.";
}

std::optional<std::string> IDEApplicationMemoryLimitSheetModel::parseHint() const {
  if (customLimit_ && !IDEApplicationMemoryLimitEdit::parseGB(draft_))
    return "Enter GB, e.g. 86.5 or 86,5. 1 GB = 1,000 MB.";
  return std::nullopt;
}

std::optional<std::string> IDEApplicationMemoryLimitSheetModel::errorLine() const {
  if (snapshot_ && snapshot_->serverMemoryLimitError) return snapshot_->serverMemoryLimitError;
  return errorMessage_;
}

// Dropping the snapshot disables the switch, the field and Save until finishLoad. The draft itself
// stays, also after failLoad.
void IDEApplicationMemoryLimitSheetModel::beginLoad() {
  snapshot_.reset();
  isLoading_ = true;
  errorMessage_.reset();
}

// The server's own limit wins over the effective one; with neither, the switch goes off and the
// draft is emptied. The snapshot is moved last because the branches read it.
void IDEApplicationMemoryLimitSheetModel::finishLoad(IDEApplicationVMArgumentsSnapshot snapshot) {
  if (snapshot.serverMaxHeapBytes) {
    customLimit_ = true;
    draft_ = IDEApplicationMemoryLimitEdit::formatGB(*snapshot.serverMaxHeapBytes);
  } else if (const auto bytes = snapshot.effectiveMaxHeapBytes()) {
    customLimit_ = true;
    draft_ = IDEApplicationMemoryLimitEdit::formatGB(*bytes);
  } else {
    customLimit_ = false;
    draft_.clear();
  }
  snapshot_ = std::move(snapshot);
  isLoading_ = false;
}

void IDEApplicationMemoryLimitSheetModel::failLoad(std::string message) {
  errorMessage_ = std::move(message);
  isLoading_ = false;
}

std::optional<IDEApplicationMemoryLimitSheetModel::SaveRequest> IDEApplicationMemoryLimitSheetModel::beginSave() {
  // canSave is false while a save runs, so a second call before finishSave or failSave yields no
  // request.
  if (!canSave() || !snapshot_) return std::nullopt;
  SaveRequest request{IDEApplicationMemoryLimitEdit{requestedLimit()}, snapshot_->revision};
  isSaving_ = true;
  errorMessage_.reset();
  return request;
}

// The draft stays as typed, so "86,5" isn't rewritten as it would be by a load.
void IDEApplicationMemoryLimitSheetModel::finishSave(IDEApplicationVMArgumentsSnapshot snapshot) {
  snapshot_ = std::move(snapshot);
  isSaving_ = false;
}

void IDEApplicationMemoryLimitSheetModel::failSave(std::string message) {
  isSaving_ = false;
  errorMessage_ = std::move(message);
}

std::string IDEApplicationVMArgumentsSheetModel::formattedSnapshotVMArguments() const {
  return IDEApplicationVMArgumentsPresentation::oneArgumentPerLine(snapshot_ ? snapshot_->vmArguments : std::string());
}

// Counts bytes, not characters, of the draft as edited, line breaks included. Exactly 131,072
// bytes still pass.
std::optional<std::string> IDEApplicationVMArgumentsSheetModel::validationMessage() const {
  if (draft_.size() > IDEApplicationVMArgumentsSnapshot::maximumUTF8Bytes)
    return "VM arguments must not exceed 128 KB.";
  return std::nullopt;
}

bool IDEApplicationVMArgumentsSheetModel::canSave() const {
  if (!snapshot_ || isLoading_ || isSaving_ || validationMessage()) return false;
  // Compares with the formatted snapshot because the draft was filled in that form. Canonical
  // equality means a composed and a decomposed "é" don't count as an edit.
  return !unicode::canonicallyEqual(draft_, formattedSnapshotVMArguments());
}

std::optional<std::string> IDEApplicationVMArgumentsSheetModel::footerMessage() const {
  if (auto v = validationMessage()) return v;
  return errorMessage_;
}

std::optional<std::string> IDEApplicationVMArgumentsSheetModel::progressLabel() const {
  if (isLoading_) return "Loading VM arguments";
  if (isSaving_) return "Saving VM arguments";
  return std::nullopt;
}

// Unlike the heap sheet, a reload keeps the old snapshot, so the editor stays enabled while Save
// is blocked; finishLoad then replaces the draft.
void IDEApplicationVMArgumentsSheetModel::beginLoad() {
  isLoading_ = true;
  errorMessage_.reset();
}

void IDEApplicationVMArgumentsSheetModel::finishLoad(IDEApplicationVMArgumentsSnapshot snapshot) {
  draft_ = IDEApplicationVMArgumentsPresentation::oneArgumentPerLine(snapshot.vmArguments);
  snapshot_ = std::move(snapshot);
  isLoading_ = false;
}

// Clears the snapshot and draft too, leaving the editor empty and disabled rather than showing
// arguments from an earlier load.
void IDEApplicationVMArgumentsSheetModel::failLoad(std::string message) {
  snapshot_.reset();
  draft_.clear();
  errorMessage_ = std::move(message);
  isLoading_ = false;
}

std::optional<IDEApplicationVMArgumentsSheetModel::SaveRequest> IDEApplicationVMArgumentsSheetModel::beginSave() {
  if (!canSave() || !snapshot_) return std::nullopt;
  // Takes both the draft and the stored arguments, and the revision comes from that same snapshot.
  SaveRequest request{IDEApplicationVMArgumentsPresentation::textToSave(draft_, snapshot_->vmArguments),
                      snapshot_->revision};
  isSaving_ = true;
  errorMessage_.reset();
  return request;
}

void IDEApplicationVMArgumentsSheetModel::finishSave(IDEApplicationVMArgumentsSnapshot snapshot) {
  draft_ = IDEApplicationVMArgumentsPresentation::oneArgumentPerLine(snapshot.vmArguments);
  snapshot_ = std::move(snapshot);
  isSaving_ = false;
}

void IDEApplicationVMArgumentsSheetModel::failSave(std::string message) {
  isSaving_ = false;
  errorMessage_ = std::move(message);
}

}  // namespace velmora::mac
