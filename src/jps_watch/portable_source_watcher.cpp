/*
 * Checks the source roots, registers them and the generation inputs with a tree watcher, and turns
 * watcher events into changes of the source journal and the generation cells. The watcher callback
 * converts an event with portable_watch_event and passes it to the handler, which takes the
 * journal lock, tries the event as a generation input and only then as a source change. Events
 * that cannot be recorded path by path leave a rescan mark, in a plain or a recoverable form.
 * Handler and returned PortableSourceWatch share the journal and the cells.
 */
#include "jps_watch/portable_source_watcher.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "jps_state/broker_paths.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_records/status_records.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;
using path_root_index::lies_under_or_equals;

namespace {

// Either lies inside (or equals) the other.
bool relates(const fs::path& path, const fs::path& root) {
  return lies_under_or_equals(path, root) || lies_under_or_equals(root, path);
}

bool relates_to_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::ranges::any_of(roots, [&](const fs::path& root) { return relates(path, root); });
}

// One-way test, unlike relates_to_any: with root /p/src, /p/src/a passes but the parent /p does
// not.
bool inside_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::ranges::any_of(roots, [&](const fs::path& root) { return lies_under_or_equals(path, root); });
}

std::optional<fs::path> normalized(const fs::path& path) {
  auto result = normalize_absolute_path(path);
  if (!result) return std::nullopt;
  return *result;
}

// Compares native strings because fs::path equality works by component and would treat a//b and
// a/b as the same path.
bool is_normal(const fs::path& path) {
  const auto form = normalized(path);
  return form && form->native() == path.native();
}

}  // namespace

// Stops at the first unusable root. lstat makes a symlink to a directory fail the directory test,
// and the canonical comparison catches links higher up in the path.
Status validate_source_watcher_roots(const std::vector<fs::path>& source_roots) {
  if (source_roots.empty()) return VelmoraError::message("JPS source watcher has no source roots");
  for (const auto& root : source_roots) {
    // Built before the lstat so that no other call can overwrite errno before the message reads
    // it.
    const std::string shown = paths::display(root);
    struct stat status {};
    if (::lstat(root.c_str(), &status) != 0) {
      return VelmoraError::message(
          fmt::format("cannot register JPS source watcher for `{}`: {}", shown, std::strerror(errno)));
    }
    if (!S_ISDIR(status.st_mode)) {
      return VelmoraError::message(fmt::format("JPS source watcher root `{}` is not a real directory", shown));
    }
    std::error_code error;
    const fs::path canonical = fs::canonical(root, error);
    if (error) {
      return VelmoraError::message(
          fmt::format("cannot canonicalize JPS source watcher root `{}`: {}", shown, error.message()));
    }
    if (!same_path_components(canonical, root)) {
      return VelmoraError::message(
          fmt::format("JPS source watcher root `{}` changes identity through canonicalization", shown));
    }
  }
  return ok();
}

PortableSourceEventHandler::PortableSourceEventHandler(std::vector<fs::path> source_roots,
                                                       std::vector<fs::path> output_roots,
                                                       std::vector<fs::path> generation_watch_roots,
                                                       std::vector<fs::path> generation_owned_write_roots,
                                                       std::shared_ptr<SharedSourceJournal> journal,
                                                       std::shared_ptr<PortableGenerationCells> cells)
    : source_roots_(std::move(source_roots)),
      output_roots_(std::move(output_roots)),
      generation_watch_roots_(std::move(generation_watch_roots)),
      generation_owned_write_roots_(std::move(generation_owned_write_roots)),
      journal_(std::move(journal)),
      cells_(std::move(cells)) {}

// Returns true when the event was consumed here, in which case handle must not record it as a
// source change too. Expects the journal lock to be held by the caller.
bool PortableSourceEventHandler::handle_generation_input(const PortableWatchEvent& event, SourceJournalState& journal) {
  // One qualifying path claims the whole event. Because relates works in both directions, a path
  // that contains a source or output root does not qualify, even if it contains a generation root
  // as well.
  const bool generation_event = std::ranges::any_of(event.paths, [&](const fs::path& path) {
    const auto form = normalized(path);
    return form && relates_to_any(*form, generation_watch_roots_) && !relates_to_any(*form, source_roots_) &&
           !relates_to_any(*form, output_roots_);
  });
  if (!generation_event) return false;
  std::uint64_t revision = cells_->fallback_revision.load();
  for (;;) {
    // Adding one to the maximum would wrap to zero and make new revisions repeat old ones, so the
    // counter stays put, both flags are raised and the journal is marked instead.
    if (revision == std::numeric_limits<std::uint64_t>::max()) {
      cells_->generation_inputs_changed = true;
      cells_->fallback_binary_invalidated = true;
      mark_source_journal_for_rescan(journal);
      return true;
    }
    // A failed exchange reloads revision with the current value, so the limit is tested again
    // before the next try.
    if (cells_->fallback_revision.compare_exchange_weak(revision, revision + 1)) break;
  }
  // An owned write needs the open window and every path in normal form inside an owned root; one
  // stray path makes the whole event foreign. The list cannot be empty here, since some path
  // already qualified above, so all_of does not pass vacuously.
  const bool owned_write = cells_->fallback_window_open.load(std::memory_order_acquire) &&
                           std::ranges::all_of(event.paths, [&](const fs::path& path) {
                             return is_normal(path) && inside_any(path, generation_owned_write_roots_);
                           });
  if (!owned_write) {
    cells_->generation_inputs_changed = true;
    // Wider than the ownership test: a parent of an owned root counts too, because a change
    // reported there may reach what lies inside. With owned root /p/out, an event on /p
    // invalidates the binary.
    const bool touches_owned = std::ranges::any_of(event.paths, [&](const fs::path& path) {
      const auto form = normalized(path);
      return form && relates_to_any(*form, generation_owned_write_roots_);
    });
    if (touches_owned) cells_->fallback_binary_invalidated = true;
  }
  // Owned writes also advance the journal; ownership only spares the two flags.
  advance_source_journal_revision(journal);
  return true;
}

// Takes the paths in order and stops at the first that cannot be placed. Paths inserted before
// that are not taken back here; the rescan mark covers the event as a whole.
void PortableSourceEventHandler::record_source_event(const PortableWatchEvent& event, SourceJournalState& journal) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Creations, removals and renames alter which names exist; only content and metadata changes do
  // not. Both paths of a RenameBoth get the same value.
  const bool namespace_changed =
      event.kind != PortableEventKind::ModifyData && event.kind != PortableEventKind::ModifyMetadata;
  for (const auto& path : event.paths) {
    if (!is_normal(path)) {
      mark_source_journal_for_rescan(journal);
      return;
    }
    // A path strictly above a source root, such as /p for root /p/src, does not tell what changed
    // inside the root. The root itself is excluded from this test and gets recorded like any path
    // within it.
    const bool contains_root = std::ranges::any_of(source_roots_, [&](const fs::path& root) {
      return lies_under_or_equals(root, path) && !same_path_components(root, path);
    });
    if (contains_root) {
      mark_source_journal_for_recoverable_rescan(journal);
      return;
    }
    if (!inside_any(path, source_roots_)) {
      mark_source_journal_for_rescan(journal);
      return;
    }
    insert_source_journal_observation(journal, path, {now, now, namespace_changed});
    // Once the journal is marked for rescan, recording the remaining paths would add nothing.
    if (journal.rescan) return;
  }
}

void PortableSourceEventHandler::handle(const PortableWatchEvent& event) {
  std::lock_guard guard(journal_->lock);
  auto& journal = journal_->state;
  // Tested first because the paths of such an event cannot be relied on to be complete.
  if (event.error || event.needs_rescan) {
    mark_source_journal_for_rescan(journal);
    return;
  }
  // Comes before the kind is looked at, so a folder event below a generation input advances its
  // revision instead of marking a source rescan.
  if (handle_generation_input(event, journal)) return;
  // Chooses between the two rescan marks for an event that cannot be recorded. The explicit empty
  // test is needed because all_of is true for an empty list.
  const bool source_shaped = !event.paths.empty() && std::ranges::all_of(event.paths, [&](const fs::path& path) {
    return is_normal(path) && relates_to_any(path, source_roots_);
  });
  bool recordable = false;
  switch (event.kind) {
    case PortableEventKind::Access:
      return;
    case PortableEventKind::CreateFile:
    case PortableEventKind::RemoveFile:
    case PortableEventKind::ModifyData:
    case PortableEventKind::ModifyMetadata:
    case PortableEventKind::ModifyName:
      recordable = true;
      break;
    case PortableEventKind::RenameBoth:
      // Without exactly two paths the old and new names are not both known, so the event falls to
      // the rescan choice below.
      recordable = event.paths.size() == 2;
      break;
    case PortableEventKind::Other:
      break;
  }
  if (!recordable) {
    if (source_shaped) {
      mark_source_journal_for_recoverable_rescan(journal);
    } else {
      mark_source_journal_for_rescan(journal);
    }
    return;
  }
  if (event.paths.empty()) {
    mark_source_journal_for_rescan(journal);
    return;
  }
  record_source_event(event, journal);
}

PortableWatchEvent portable_watch_event(const platform::TreeWatchEvent& event) {
  using platform::TreeWatchKind;
  PortableWatchEvent result{.paths = event.paths, .needs_rescan = event.events_lost, .error = event.error.has_value()};
  switch (event.kind) {
    case TreeWatchKind::CreateFile:
      result.kind = PortableEventKind::CreateFile;
      break;
    case TreeWatchKind::RemoveFile:
      result.kind = PortableEventKind::RemoveFile;
      break;
    case TreeWatchKind::ModifyData:
      result.kind = PortableEventKind::ModifyData;
      break;
    case TreeWatchKind::ModifyMetadata:
      result.kind = PortableEventKind::ModifyMetadata;
      break;
    // With one side only, the handler records the single known name; it does not need to know
    // whether that name appeared or vanished.
    case TreeWatchKind::RenameFrom:
    case TreeWatchKind::RenameTo:
      result.kind = PortableEventKind::ModifyName;
      break;
    case TreeWatchKind::RenameBoth:
      result.kind = PortableEventKind::RenameBoth;
      break;
    // A folder event names the folder and not the files below it, so it must not become a
    // recordable kind; for source paths the handler answers Other with a rescan.
    case TreeWatchKind::CreateFolder:
    case TreeWatchKind::RemoveFolder:
      result.kind = PortableEventKind::Other;
      break;
  }
  return result;
}

Result<PortableSourceWatch> watch_roots_with_outputs_and_generation_ownership(
    const std::vector<fs::path>& source_roots, const std::vector<fs::path>& output_roots,
    const std::vector<fs::path>& generation_watch_roots, const std::vector<fs::path>& generation_owned_write_roots,
    platform::TreeWatchOptions options) {
  TRY(validate_source_watcher_roots(source_roots));
  PortableSourceWatch watch;
  watch.journal = std::make_shared<SharedSourceJournal>();
  watch.cells = std::make_shared<PortableGenerationCells>();
  auto handler = std::make_shared<PortableSourceEventHandler>(source_roots, output_roots, generation_watch_roots,
                                                              generation_owned_write_roots, watch.journal, watch.cells);
  // The callback holds its own reference to the handler, which therefore outlives this function.
  auto watcher = platform::TreeWatcher::create(
      [handler](const platform::TreeWatchEvent& event) { handler->handle(portable_watch_event(event)); }, options);
  if (!watcher) {
    return VelmoraError::message(fmt::format("cannot create JPS source watcher: {}", watcher.error().text()));
  }
  for (const auto& root : source_roots) {
    if (auto added = (*watcher)->watch_recursive(root); !added) {
      return VelmoraError::message(
          fmt::format("cannot watch JPS source root `{}` recursively: {}", paths::display(root), added.error().text()));
    }
  }
  std::vector<fs::path> watched;
  for (const auto& input : generation_watch_roots) {
    // The handler never treats paths inside source or output roots as generation inputs, so a
    // separate watch here would bring nothing.
    if (inside_any(input, source_roots) || inside_any(input, output_roots)) continue;
    if (std::ranges::find(watched, input) != watched.end()) continue;
    const std::string shown = paths::display(input);
    struct stat status {};
    if (::lstat(input.c_str(), &status) != 0) {
      // An absent input is allowed and simply gets no watch of its own; other lstat failures abort
      // the setup.
      if (errno == ENOENT) continue;
      return VelmoraError::message(
          fmt::format("cannot inspect JPS generation input `{}`: {}", shown, std::strerror(errno)));
    }
    // lstat does not follow links, so a symlinked input is refused here as well.
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
      return VelmoraError::message(fmt::format("JPS generation input `{}` has an unsupported identity", shown));
    }
    auto added = S_ISDIR(status.st_mode) ? (*watcher)->watch_recursive(input) : (*watcher)->watch_single(input);
    if (!added) {
      return VelmoraError::message(
          fmt::format("cannot watch JPS generation input `{}`: {}", shown, added.error().text()));
    }
    watched.push_back(input);
  }
  if (auto started = (*watcher)->start(); !started) {
    return VelmoraError::message(fmt::format("cannot commit JPS source watches: {}", started.error().text()));
  }
  watch.watcher = std::move(*watcher);
  return watch;
}

}  // namespace velmora::headless_jps
