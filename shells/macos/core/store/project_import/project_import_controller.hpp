#pragma once
// Project import from the app: one chosen folder or ZIP archive goes to the engine's import, whose
// report must name the chosen source and a plausible project root; that root is then admitted into
// the discovered projects at once. One import runs at a time; the store's end stops it through its
// private marker.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_client/process_scanner_client.hpp"
#include "store/store_context.hpp"
#include "support/cancel_markers.hpp"

namespace velmora::mac {

class ProjectImportController final : public StoreController {
 public:
  // What an import needs of the store's other concerns.
  class Neighbours {
   public:
    // Admits a new project root into the membership and publishes its row at once (an error when
    // it could not; a cancellation when the discovery context changed meanwhile).
    virtual Async<std::expected<void, EngineCallError>> admitProjectImmediately(TaskHandle task,
                                                                                std::string projectRoot) = 0;

   protected:
    ~Neighbours() = default;
  };

  ProjectImportController(StoreContext& context, Neighbours& neighbours, std::shared_ptr<ProcessScannerClient> scanner);

  // ---- Published state --------------------------------------------------------------------------
  Published<bool> isImportingProject{context_.changes(), false};

  // ---- Import -----------------------------------------------------------------------------------
  // One chosen folder or ZIP archive at a time, through the engine, then admitted. False when the
  // selection was refused (nothing started).
  bool importProject(const std::vector<std::string>& fileURLs);
  // A fresh marker path in the private "ProjectImportCancel" folder (nothing is created).
  std::string newProjectImportCancelFileURL() const;
  // The alert of an import whose folder exists but whose row could not be published.
  static ServerActionSafetyAlert projectAdmissionFailureAlert(const EngineCallError& error,
                                                              const std::string& projectRoot);

  // ---- The store's cross-concern events ---------------------------------------------------------
  // The store goes: a running import is stopped through its marker and its task cancelled.
  void stopForRelease(const CancelMarkerRoot& root);

 private:
  static Async<void> projectImportBody(std::weak_ptr<ProjectImportController> weak, TaskHandle task,
                                       std::string sourcePath, std::string cancelFile, CancelMarkerRoot markerRoot);
  void finishProjectImport(const std::string& cancelFile);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  TaskHandle projectImportTask_;
  std::optional<std::string> projectImportCancelFileURL_;
};

}  // namespace velmora::mac
