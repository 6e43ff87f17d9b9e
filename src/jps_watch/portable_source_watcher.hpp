#pragma once
// The portable fallback watcher's root checks and its event handler. It cannot prove continuity,
// so every delta it serves is a rescan; the handler keeps the journal's revision and marks honest
// and drives the generation cells the delivery guard reads. Every doubt becomes a journal mark.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "error/result.hpp"
#include "jps_watch/source_journal.hpp"
#include "platform/tree_watch.hpp"

namespace velmora::headless_jps {

// The facility's event kinds, as far as the handler tells them apart.
enum class PortableEventKind {
  Access,
  CreateFile,
  RemoveFile,
  ModifyData,
  ModifyMetadata,
  ModifyName,  // a rename reported from one side or of unknown side
  RenameBoth,  // both sides of a rename, old path then new
  Other,       // folders, unspecified items and every other sort
};

struct PortableWatchEvent {
  PortableEventKind kind = PortableEventKind::Other;
  std::vector<std::filesystem::path> paths;
  bool needs_rescan = false;  // events were lost
  bool error = false;         // the facility reported an error instead of an event
};

Status validate_source_watcher_roots(const std::vector<std::filesystem::path>& source_roots);

class PortableSourceEventHandler {
 public:
  PortableSourceEventHandler(std::vector<std::filesystem::path> source_roots,
                             std::vector<std::filesystem::path> output_roots,
                             std::vector<std::filesystem::path> generation_watch_roots,
                             std::vector<std::filesystem::path> generation_owned_write_roots,
                             std::shared_ptr<SharedSourceJournal> journal,
                             std::shared_ptr<PortableGenerationCells> cells);

  // One event, on the facility's thread; holds the journal lock for the whole event.
  void handle(const PortableWatchEvent& event);

 private:
  bool handle_generation_input(const PortableWatchEvent& event, SourceJournalState& journal);
  void record_source_event(const PortableWatchEvent& event, SourceJournalState& journal);

  std::vector<std::filesystem::path> source_roots_;
  std::vector<std::filesystem::path> output_roots_;
  std::vector<std::filesystem::path> generation_watch_roots_;
  std::vector<std::filesystem::path> generation_owned_write_roots_;
  std::shared_ptr<SharedSourceJournal> journal_;
  std::shared_ptr<PortableGenerationCells> cells_;
};

// A registered portable watcher with the journal and the cells its handler writes.
struct PortableSourceWatch {
  std::shared_ptr<platform::TreeWatcher> watcher;
  std::shared_ptr<SharedSourceJournal> journal;
  std::shared_ptr<PortableGenerationCells> cells;
};

// The facility's event as the handler classifies it.
PortableWatchEvent portable_watch_event(const platform::TreeWatchEvent& event);

// Validates the source roots, then watches them recursively and each generation input outside
// them (a directory recursively, a file alone) with a new journal and cells; nothing stays
// registered on failure.
Result<PortableSourceWatch> watch_roots_with_outputs_and_generation_ownership(
    const std::vector<std::filesystem::path>& source_roots, const std::vector<std::filesystem::path>& output_roots,
    const std::vector<std::filesystem::path>& generation_watch_roots,
    const std::vector<std::filesystem::path>& generation_owned_write_roots, platform::TreeWatchOptions options = {});

}  // namespace velmora::headless_jps
