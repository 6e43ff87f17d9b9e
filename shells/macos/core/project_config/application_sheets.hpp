#pragma once
// The two sheets of an Application's run configuration, without a toolkit: the server heap limit
// in decimal gigabytes and the VM arguments one per line. Each keeps a draft against the snapshot
// it loaded and saves with that snapshot's revision; a failed save keeps the draft. The view runs
// the store's operations and reports their outcomes here.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine_client/application_vm_arguments_client.hpp"
#include "server_settings/memory_limit_edit.hpp"

namespace velmora::mac {

// The text a failed load or save shows: the client's own message, else the run's failure.
std::string applicationVMArgumentsFailureText(const IDEApplicationVMArgumentsFailure& failure);

class IDEApplicationMemoryLimitSheetModel {
 public:
  struct SaveRequest {
    IDEApplicationMemoryLimitEdit edit;
    std::string revision;
    bool operator==(const SaveRequest&) const = default;
  };

  const std::optional<IDEApplicationVMArgumentsSnapshot>& snapshot() const { return snapshot_; }
  bool customLimit() const { return customLimit_; }
  const std::string& draft() const { return draft_; }
  bool isLoading() const { return isLoading_; }
  bool isSaving() const { return isSaving_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }

  void setCustomLimit(bool on) { customLimit_ = on; }
  void setDraft(std::string text) { draft_ = std::move(text); }

  std::optional<std::uint64_t> currentLimit() const;
  std::optional<std::uint64_t> requestedLimit() const;
  bool canSave() const;
  bool isSwitchEnabled() const;
  bool isFieldEnabled() const { return customLimit_ && !isSaving_ && snapshot_.has_value(); }
  // "(86,500 MB)" beside the field, when the draft parses.
  std::optional<std::string> megabytesText() const;
  std::string explanation() const;
  // The red hint under an unparsable draft.
  std::optional<std::string> parseHint() const;
  // The snapshot's unusable-limit error, else the last failure.
  std::optional<std::string> errorLine() const;

  void beginLoad();
  void finishLoad(IDEApplicationVMArgumentsSnapshot snapshot);
  void failLoad(std::string message);
  // The edit and revision to save, when Save may run; the sheet is saving from then on.
  std::optional<SaveRequest> beginSave();
  void finishSave(IDEApplicationVMArgumentsSnapshot snapshot);
  void failSave(std::string message);

 private:
  std::optional<IDEApplicationVMArgumentsSnapshot> snapshot_;
  bool customLimit_ = false;
  std::string draft_;
  bool isLoading_ = true;
  bool isSaving_ = false;
  std::optional<std::string> errorMessage_;
};

class IDEApplicationVMArgumentsSheetModel {
 public:
  struct SaveRequest {
    std::string vmArguments;  // one argument per line
    std::string revision;
    bool operator==(const SaveRequest&) const = default;
  };

  const std::optional<IDEApplicationVMArgumentsSnapshot>& snapshot() const { return snapshot_; }
  const std::string& draft() const { return draft_; }
  bool isLoading() const { return isLoading_; }
  bool isSaving() const { return isSaving_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  void setDraft(std::string text) { draft_ = std::move(text); }

  std::string formattedSnapshotVMArguments() const;
  // "VM arguments must not exceed 128 KB." above 131,072 UTF-8 bytes.
  std::optional<std::string> validationMessage() const;
  bool canSave() const;
  bool isEditorEnabled() const { return !isSaving_ && snapshot_.has_value(); }
  // The footer's message: the validation message, else the last failure.
  std::optional<std::string> footerMessage() const;
  // The spinner's label while loading or saving.
  std::optional<std::string> progressLabel() const;

  void beginLoad();
  void finishLoad(IDEApplicationVMArgumentsSnapshot snapshot);
  void failLoad(std::string message);
  std::optional<SaveRequest> beginSave();
  void finishSave(IDEApplicationVMArgumentsSnapshot snapshot);
  void failSave(std::string message);
  // A cancelled save shows nothing.
  void cancelSave() { isSaving_ = false; }

 private:
  std::optional<IDEApplicationVMArgumentsSnapshot> snapshot_;
  std::string draft_;
  bool isLoading_ = true;
  bool isSaving_ = false;
  std::optional<std::string> errorMessage_;
};

}  // namespace velmora::mac
