/*
 * Decides what each source may be turned back to by comparing its current text with two known
 * images, the one before the write and the one the run wrote. Text equal to the first needs
 * nothing, text equal to the second is replaced, and other text is kept and reported. After a
 * replacement the file is read again, and that reading settles the outcome. The west panel goes
 * first, because the stylesheet carries the pending journal and may lose it only once the west
 * panel is back.
 */
#include "theme/minimal_rollback.hpp"

#include <vector>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "theme/minimal_exchange.hpp"

namespace velmora::theme::minimal {
namespace {

std::string stylesheet_shown(const MinimalUiThemeTransaction& transaction) {
  return paths::display(transaction.stylesheet().path());
}

// Hands back only the text, since the callers compare whole images and use nothing else of the
// snapshot.
Result<std::string> stylesheet_text(const MinimalUiThemeTransaction& transaction) {
  const StylesheetSnapshot snapshot = TRY(read_bound_stylesheet_snapshot(transaction.stylesheet(), false));
  return snapshot.source;
}

// The west panel half of a rollback; a problem is appended to `problems`.
void rollback_west_panel(const MinimalUiThemeTransaction& transaction, const std::optional<std::string>& pre,
                         const std::optional<std::string>& replacement, std::vector<std::string>& problems) {
  // Both images are needed: `pre` is what gets written back, and `replacement` is the only text
  // that may be overwritten.
  if (!pre || !replacement) {
    problems.emplace_back("Minimal UI Theme lost the exact west-panel rollback images");
    return;
  }
  // Two layers come back: a failed read is an error, while a successful read without a value means
  // the source is gone. Both must be ruled out before the double dereference below.
  const auto current = transaction.read_west_panel_raw_with_path_requirement(false);
  if (!current) {
    problems.push_back(current.error().text());
    return;
  }
  if (!*current) {
    problems.emplace_back("Minimal UI Theme west-panel source disappeared during rollback");
    return;
  }
  // Nothing to undo, as when the forward write failed before it changed the file. It also means
  // that a repeated rollback does nothing.
  if (**current == *pre) return;
  if (**current != *replacement) {
    problems.emplace_back("gwWestPanel.ts changed while the failed operation was running; the external edit was preserved");
    return;
  }
  if (!transaction.context().west_panel_path) {
    problems.emplace_back("Minimal UI Theme has no modern west-panel source to restore");
    return;
  }
  if (!transaction.west_panel()) {
    problems.emplace_back("Minimal UI Theme did not retain the west-panel source descriptor");
    return;
  }
  // The arguments run opposite to the forward write: the replacement is the expected text and
  // `pre` the new one. The status is only kept here, because the reading that follows decides.
  const Status replaced = atomic_compare_replace_bound_for_rollback(*transaction.west_panel(), *replacement, *pre,
                                                                    "rolling back a failed Minimal UI Theme west-panel update");
  // The file's text outranks the status: once it equals `pre`, the rollback counts as done even if
  // the replace reported an error.
  const auto after = transaction.read_west_panel_raw_with_path_requirement(false);
  if (after && *after && **after == *pre) return;
  // The cause is named in order: the replace's own error, then a failed reading, then what the
  // reading found. A source that vanished meanwhile has no value and so ends in the last branch.
  if (!replaced) {
    problems.push_back(replaced.error().text());
  } else if (!after) {
    problems.push_back(after.error().text());
  } else if (*after && **after == *replacement) {
    problems.emplace_back("Minimal UI Theme west-panel replacement remained committed after rollback");
  } else {
    problems.emplace_back("gwWestPanel.ts changed while rollback was being verified; the external edit was preserved");
  }
}

void rollback_stylesheet(const MinimalUiThemeTransaction& transaction, std::string_view pre, std::string_view pending,
                         std::vector<std::string>& problems) {
  // The same three-way decision as for the west panel, with `pending` as the only text that may be
  // overwritten.
  const auto current = stylesheet_text(transaction);
  if (!current) {
    problems.push_back(current.error().text());
    return;
  }
  if (*current == pre) return;
  if (*current != pending) {
    problems.push_back(fmt::format("`{}` changed while the failed operation was running; the external edit was preserved",
                                   stylesheet_shown(transaction)));
    return;
  }
  const Status replaced = atomic_compare_replace_bound_for_rollback(transaction.stylesheet(), pending, pre,
                                                                    "rolling back a failed Minimal UI Theme Web Resources task");
  // Read again for the same reason as in the west-panel half: only text equal to `pre` proves the
  // rollback.
  const auto after = stylesheet_text(transaction);
  if (after && *after == pre) return;
  if (!replaced) {
    problems.push_back(replaced.error().text());
  } else if (!after) {
    problems.push_back(after.error().text());
  } else if (*after == pending) {
    problems.emplace_back("Minimal UI Theme stylesheet pending image remained committed after rollback");
  } else {
    problems.push_back(fmt::format("`{}` changed while rollback was being verified; the external edit was preserved",
                                   stylesheet_shown(transaction)));
  }
}

}  // namespace

// Compares both sources with the given images and writes nothing. `label` completes the sentence
// of the error, as in "stylesheet changed before clearing the Web Resources pending marker".
Result<std::pair<StylesheetSnapshot, std::optional<minimal_west_panel::WestPanelSnapshot>>> verify_exact_source_images(
    const MinimalUiThemeTransaction& transaction, std::string_view stylesheet_image,
    const std::optional<std::string>& west_panel_image, std::string_view label) {
  StylesheetSnapshot stylesheet = TRY(read_bound_stylesheet_snapshot(transaction.stylesheet(), true));
  if (stylesheet.source != stylesheet_image) {
    return VelmoraError::message(fmt::format(
        "Minimal UI Theme stylesheet changed {}; its pending transaction was not accepted as complete", label));
  }
  std::optional<minimal_west_panel::WestPanelSnapshot> west = TRY(transaction.read_west_panel_snapshot());
  // Equal means both absent, or both present with the same text. A west panel that appeared or
  // disappeared therefore counts as a change.
  const bool same = (!west && !west_panel_image) || (west && west_panel_image && west->source == *west_panel_image);
  if (!same) {
    return VelmoraError::message(fmt::format(
        "Minimal UI Theme adaptive west-panel source changed {}; its pending transaction was not accepted as complete",
        label));
  }
  // The returned snapshots are the very ones compared, so a caller can derive the state from them
  // without another reading.
  return std::pair(std::move(stylesheet), std::move(west));
}

Status rollback_sources_after_failure(const MinimalUiThemeTransaction& transaction, std::string_view stylesheet_pre_image,
                                      std::string_view stylesheet_pending_image,
                                      const std::optional<std::string>& west_pre_image,
                                      const std::optional<std::string>& west_replacement, bool west_changed) {
  std::vector<std::string> problems;
  // Must come before the stylesheet: a problem here keeps the pending journal in place, and with
  // it the record of the unfinished change.
  if (west_changed) rollback_west_panel(transaction, west_pre_image, west_replacement, problems);
  if (problems.empty()) {
    rollback_stylesheet(transaction, stylesheet_pre_image, stylesheet_pending_image, problems);
  } else {
    // The stylesheet keeps its pending journal for a later run to finish or undo.
    const auto current = stylesheet_text(transaction);
    // This branch only looks and writes nothing. It adds a problem when the journal that a later
    // run relies on is no longer exactly there.
    if (!current) {
      problems.push_back(current.error().text());
    } else if (*current != stylesheet_pending_image) {
      problems.push_back(fmt::format("`{}` no longer contains the exact pending journal while the west-panel rollback is "
                                     "incomplete; the current source was preserved",
                                     stylesheet_shown(transaction)));
    }
  }
  if (problems.empty()) return ok();
  return VelmoraError::message(fmt::format("{}", fmt::join(problems, "; ")));
}

Status prepare_west_panel_source(const MinimalUiThemeTransaction& transaction, std::string_view stylesheet_pre_image,
                                 std::string_view stylesheet_pending_image,
                                 const minimal_west_panel::WestPanelSnapshot& snapshot, std::string_view west_target) {
  // The stylesheet already holds its pending image at this point, so a failure here has two
  // sources to undo, not one.
  const Status written = transaction.compare_replace_west_panel(snapshot.source, west_target,
                                                                "preparing Minimal UI Theme adaptive west-panel layout");
  if (written) return ok();
  // West is passed as changed although the write failed, because a failed write may still have
  // reached the file; the rollback finds out by reading it.
  const Status rolled_back =
      rollback_sources_after_failure(transaction, stylesheet_pre_image, stylesheet_pending_image, snapshot.source,
                                     std::string(west_target), true);
  // A complete rollback does not turn the failure into success: the caller still gets the write's
  // own error.
  if (rolled_back) return written;
  return VelmoraError::message(fmt::format(
      "Minimal UI Theme could not write the adaptive west-panel source ({}) and could not safely restore its pending "
      "transaction ({})",
      written.error().text(), rolled_back.error().text()));
}

VelmoraError error_with_restored_pending_journal(const MinimalUiThemeTransaction& transaction,
                                                 std::string_view finalized_image, std::string_view pending_image,
                                                 const VelmoraError& triggering) {
  // Stays empty as long as the pending image is known to be in the file; a value explains why it
  // is not.
  std::optional<std::string> reason;
  const auto current = stylesheet_text(transaction);
  if (!current) {
    reason = current.error().text();
  } else if (*current == pending_image) {
    // Already the pending image.
  } else if (*current == finalized_image) {
    // Goes from the finalized image back to the pending one, so the finalized text is the expected
    // one here.
    const Status replaced = atomic_compare_replace_bound_for_rollback(
        transaction.stylesheet(), finalized_image, pending_image,
        "restoring the Minimal UI Theme pending marker after final verification failed");
    const auto after = stylesheet_text(transaction);
    // As in the rollbacks, the text decides and the replace status only supplies the reason when
    // the text is wrong.
    if (!(after && *after == pending_image)) {
      reason = !replaced ? replaced.error().text()
               : !after  ? after.error().text()
                         : std::string("Minimal UI Theme pending marker changed before its restoration could be verified");
    }
  } else {
    reason = fmt::format("`{}` changed while finalizing Minimal UI Theme; the external edit was preserved",
                         stylesheet_shown(transaction));
  }
  if (!reason) {
    return VelmoraError::message(
        fmt::format("{}; the Minimal UI Theme pending marker was restored for a safe retry", triggering.text()));
  }
  return VelmoraError::message(fmt::format("{}; the Minimal UI Theme pending marker could not be safely restored ({})",
                                           triggering.text(), *reason));
}

}  // namespace velmora::theme::minimal
