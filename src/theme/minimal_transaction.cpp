/*
 * Binds the stylesheet, plus the west-panel source and the earlier helper and test where the
 * context names them, to targets that later reads and replacements go through. A caller starts
 * with bind, which hands out a transaction once the path chains and the product have been checked.
 * Reads then yield a stylesheet snapshot, an optional west-panel snapshot and a cleanup plan for
 * the earlier files. Inspection combines these three, refusing combinations that fit no step of
 * the cleanup and otherwise condensing the snapshots into one state.
 */
#include "theme/minimal_transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "error/io_error.hpp"
#include "paths/display.hpp"
#include "platform/fs.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"
#include "theme/minimal_exchange.hpp"

namespace velmora::theme::minimal {

std::string_view embedded_earlier_test_text();  // resources/theme/earlier-west-panel-test.spec.ts

namespace {

namespace fs = std::filesystem;
using minimal_west_panel::WestPanelSnapshot;

VelmoraError transaction_refusal(std::string text) { return VelmoraError::message(std::move(text)); }

// The metadata that came with the opened descriptor goes on to the bounded read, so both describe
// the same open file. The result is raw bytes; callers still have to check that they are UTF-8.
Result<std::string> read_entry(const UnixBoundTarget& target, std::string_view name, const fs::path& display) {
  const OpenedEntry opened = TRY(target.open_regular_entry(name, display));
  return read_bounded_open_file(opened.descriptor.get(), display, opened.metadata);
}

// An artifact can sit under its normal name or under staging_name in the same directory. is_test
// selects the accepted texts and also whether foreign content may be tolerated.
struct ArtifactKind {
  std::string_view label;
  std::string_view staging_name;
  bool is_test;
};
constexpr ArtifactKind kHelper{"earlier CR west-panel helper", kLegacyHelperStagingName, false};
constexpr ArtifactKind kTest{"earlier CR west-panel test", kLegacyTestStagingName, true};

// Equality is byte for byte, so a single changed character makes a file unaccepted. The test has
// one accepted text, the helper a list of them.
bool accepted(const ArtifactKind& kind, std::string_view text) {
  if (kind.is_test) return text == accepted_earlier_test_text();
  const auto& texts = minimal_west_panel::accepted_earlier_helper_texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Sorts one artifact into active, staged or unrelated. Without a path the snapshot stays empty; a
// path without a bound target is an error, since nothing could then be read through a descriptor.
Result<LegacyArtifactSnapshot> read_artifact(const std::optional<fs::path>& path,
                                             const std::optional<UnixBoundTarget>& target, const ArtifactKind& kind) {
  LegacyArtifactSnapshot snapshot;
  if (!path) return snapshot;
  if (!target) return transaction_refusal(fmt::format("Minimal UI Theme did not retain the {} descriptor", kind.label));
  std::optional<std::string> active = TRY(read_bound_optional_utf8_source(*target, target->entry_name()));
  std::optional<std::string> staged = TRY(read_bound_optional_utf8_source(*target, kind.staging_name));
  if (active && !accepted(kind, *active)) {
    // A helper that differs is refused outright. A differing test is refused only if it still
    // carries the legacy tokens; without them it counts as someone else's file that happens to use
    // the name.
    if (!kind.is_test || minimal_west_panel::contains_legacy_test_tokens(*active)) {
      return transaction_refusal(fmt::format("Minimal UI Theme found an edited or partial {}; refusing to remove it", kind.label));
    }
    // Clearing active keeps foreign content from being taken for a removable artifact, and lets
    // the plan validation name it separately.
    snapshot.unrelated = std::move(active);
    active.reset();
  }
  if (staged && !accepted(kind, *staged)) {
    return transaction_refusal(
        fmt::format("Minimal UI Theme found an unrecognized staged {}; refusing to continue cleanup", kind.label));
  }
  // A cleanup step moves an artifact from one name to the other, so finding both leaves it unclear
  // which copy counts.
  if (active && staged) {
    return transaction_refusal(fmt::format("Minimal UI Theme found duplicate active and staged {} artifacts", kind.label));
  }
  snapshot.active = std::move(active);
  snapshot.staged = std::move(staged);
  return snapshot;
}

Status is_policycenter_again(const fs::path& root) {
  const std::string product = TRY(project::ZedorizidProject(root).product_name());
  if (!project::is_policycenter_product_name(product)) {
    return transaction_refusal("Minimal UI Theme transaction no longer resolves to the validated PolicyCenter project");
  }
  return ok();
}

}  // namespace

std::string_view accepted_earlier_test_text() { return embedded_earlier_test_text(); }

// After success stylesheet_ is set, which is why other methods dereference it unchecked. The other
// targets exist only when the context has their path, so they are tested before use.
Result<MinimalUiThemeTransaction> MinimalUiThemeTransaction::bind(const MinimalUiThemeContext& context) {
  if (!context.supports_configuration) {
    return transaction_refusal(fmt::format("Minimal UI Theme is unavailable because `{}` does not exist",
                                           paths::display(context.stylesheet_path)));
  }
  MinimalUiThemeTransaction transaction;
  transaction.context_ = context;
  const auto bound = [&](const fs::path& path) {
    return UnixBoundTarget::bind_with_project_permissions(context.project_root, path, true);
  };
  transaction.stylesheet_ = TRY(bound(context.stylesheet_path));
  if (context.west_panel_path) transaction.west_panel_ = TRY(bound(*context.west_panel_path));
  if (context.legacy_helper_path) transaction.legacy_helper_ = TRY(bound(*context.legacy_helper_path));
  if (context.legacy_test_path) transaction.legacy_test_ = TRY(bound(*context.legacy_test_path));
  // The product check resolves the project from its root path, not from the bound descriptors.
  // Revalidating on both sides ties its answer to the same directories that were bound.
  TRY(transaction.revalidate_path_chain());
  TRY(is_policycenter_again(context.project_root));
  TRY(transaction.revalidate_path_chain());
  return transaction;
}

Status MinimalUiThemeTransaction::revalidate_path_chain() const {
  TRY(stylesheet_->revalidate_path_chain());
  for (const auto* target : {&west_panel_, &legacy_helper_, &legacy_test_}) {
    if (*target) TRY((*target)->revalidate_path_chain());
  }
  return ok();
}

Status MinimalUiThemeTransaction::web_resources_context() const {
  TRY(revalidate_path_chain());
  return revalidate_path_chain();
}

Status MinimalUiThemeTransaction::compare_replace(std::string_view expected, std::string_view replacement,
                                                  std::string_view label) const {
  return atomic_compare_replace_bound(*stylesheet_, expected, replacement, label);
}

Status MinimalUiThemeTransaction::compare_replace_west_panel(std::string_view expected, std::string_view replacement,
                                                             std::string_view label) const {
  if (!context_.west_panel_path) {
    return transaction_refusal("Minimal UI Theme has no modern west-panel source to replace");
  }
  if (!west_panel_) return transaction_refusal("Minimal UI Theme did not retain the west-panel source descriptor");
  return atomic_compare_replace_bound(*west_panel_, expected, replacement, label);
}

// An empty optional means the context has no west-panel path. A file that should be there but
// cannot be opened is an error, unlike in read_bound_optional_utf8_source. With require_chain
// false, both path checks around the read are skipped.
Result<std::optional<std::string>> MinimalUiThemeTransaction::read_west_panel_raw_with_path_requirement(
    bool require_chain) const {
  if (!context_.west_panel_path) return std::optional<std::string>();
  if (!west_panel_) return transaction_refusal("Minimal UI Theme did not retain the west-panel source descriptor");
  if (require_chain) TRY(west_panel_->revalidate_path_chain());
  std::string bytes = TRY(read_entry(*west_panel_, west_panel_->entry_name(), west_panel_->path()));
  if (require_chain) TRY(west_panel_->revalidate_path_chain());
  return std::optional<std::string>(TRY(decode_utf8_source(std::move(bytes), west_panel_->path())));
}

// The helper is looked up under its active name alone, so a staged helper reaches the parser as
// absent, just like a helper without a path.
Result<std::optional<WestPanelSnapshot>> MinimalUiThemeTransaction::read_west_panel_snapshot() const {
  const std::optional<std::string> source = TRY(read_west_panel_raw_with_path_requirement(true));
  if (!source) return std::optional<WestPanelSnapshot>();
  std::optional<std::string> helper;
  if (context_.legacy_helper_path) {
    if (!legacy_helper_) return transaction_refusal("Minimal UI Theme did not retain the earlier CR helper descriptor");
    helper = TRY(read_bound_optional_utf8_source(*legacy_helper_, legacy_helper_->entry_name()));
  }
  return std::optional<WestPanelSnapshot>(TRY(minimal_west_panel::parse_west_panel_snapshot(*source, helper)));
}

Result<LegacyArtifactCleanupPlan> MinimalUiThemeTransaction::read_legacy_artifact_cleanup_plan() const {
  LegacyArtifactCleanupPlan plan;
  plan.helper = TRY(read_artifact(context_.legacy_helper_path, legacy_helper_, kHelper));
  plan.test = TRY(read_artifact(context_.legacy_test_path, legacy_test_, kTest));
  return plan;
}

// Pairs the artifact's active path with the bare staging name, which is meant to be used inside
// the same parent directory.
Result<std::pair<fs::path, std::string_view>> MinimalUiThemeTransaction::legacy_artifact_path(
    LegacyArtifact artifact) const {
  const bool helper = artifact == LegacyArtifact::helper;
  const std::optional<fs::path>& path = helper ? context_.legacy_helper_path : context_.legacy_test_path;
  if (!path) {
    return transaction_refusal(fmt::format("Minimal UI Theme did not retain the earlier CR west-panel {} parent",
                                           helper ? "helper" : "test"));
  }
  return std::pair(*path, helper ? kLegacyHelperStagingName : kLegacyTestStagingName);
}

Result<StylesheetSnapshot> read_bound_stylesheet_snapshot(const UnixBoundTarget& target, bool revalidate) {
  if (revalidate) TRY(target.revalidate_path_chain());
  std::string bytes = TRY(read_entry(target, target.entry_name(), target.path()));
  if (revalidate) TRY(target.revalidate_path_chain());
  if (!text::is_valid_utf8(bytes)) {
    return transaction_refusal(
        fmt::format("Minimal UI Theme stylesheet `{}` must be UTF-8 text", paths::display(target.path())));
  }
  return parse_stylesheet_snapshot(std::move(bytes));
}

// Reads a sibling of the target by name, relative to the bound parent descriptor. A missing file
// gives an empty optional; other failures are errors.
Result<std::optional<std::string>> read_bound_optional_utf8_source(const UnixBoundTarget& target,
                                                                   std::string_view entry_name) {
  TRY(target.revalidate_path_chain());
  const fs::path sibling = target.path().parent_path() / std::string(entry_name);
  const std::string name = TRY(platform::kernel_name(entry_name));
  // O_NOFOLLOW makes a symbolic link at the final name fail with an error other than ENOENT, so it
  // is reported instead of being treated as absent.
  platform::UniqueFd file(::openat(target.parent_descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    if (errno != ENOENT) return IoError::last();
    // Absence is reported only after the chain still checks out; otherwise a moved directory could
    // pass for a missing file.
    TRY(target.revalidate_path_chain());
    return std::optional<std::string>();
  }
  struct stat metadata {};
  // Checking the open descriptor rather than the path ensures that the file validated is the file
  // read.
  if (::fstat(file.get(), &metadata) != 0) return IoError::last();
  TRY(validate_owned_regular_file(sibling, metadata));
  std::string bytes = TRY(read_bounded_open_file(file.get(), sibling, metadata));
  TRY(target.revalidate_path_chain());
  return std::optional<std::string>(TRY(decode_utf8_source(std::move(bytes), sibling)));
}

// Presence and effect are separate. An enabled stylesheet beside a west panel that has the earlier
// patch but is not current gives managed_block_present true and effective_enabled false. A pending
// marker also turns effective_enabled off, while an absent west panel does not.
MinimalUiThemeState state_from_snapshots(const StylesheetSnapshot& stylesheet,
                                         const std::optional<WestPanelSnapshot>& west) {
  MinimalUiThemeState state;
  state.supports_configuration = true;
  state.inspection_available = true;
  state.managed_block_present =
      stylesheet.managed_present || (west && (west->has_managed_patch || west->has_earlier_patch));
  state.web_resources_pending = stylesheet.pending_marker_range.has_value();
  state.effective_enabled = stylesheet.enabled && !state.web_resources_pending && (!west || west->patch_current);
  return state;
}

// Decides whether the artifacts found match a point in the cleanup. Unrelated content blocks it
// first, and with neither an active earlier patch nor a pending journal there is nothing to
// justify a removal.
Status validate_legacy_artifact_cleanup_state(const LegacyArtifactCleanupPlan& plan, bool earlier_patch_active,
                                              bool pending_journal_present) {
  if (plan.helper.unrelated) {
    return transaction_refusal("Minimal UI Theme found unrelated content at the earlier CR west-panel helper path; it was "
                               "preserved and legacy cleanup was blocked");
  }
  if (plan.test.unrelated) {
    return transaction_refusal("Minimal UI Theme found unrelated content at the earlier CR west-panel test path; it was "
                               "preserved and legacy cleanup was blocked");
  }
  if (!earlier_patch_active && !pending_journal_present) {
    return transaction_refusal("Minimal UI Theme legacy artifact cleanup requires its exact pending journal");
  }
  const bool ha = plan.helper.active.has_value();
  const bool hs = plan.helper.staged.has_value();
  const bool ta = plan.test.active.has_value();
  const bool ts = plan.test.staged.has_value();
  if (pending_journal_present) {
    // Without an active patch, the accepted states follow one order: both active, test staged with
    // helper active, both staged, helper staged alone, nothing left. A staged test alone is
    // refused, because the helper must outlast it. While the patch is still active, both files
    // must be active too, so staging may not begin before the patch is gone.
    const bool out_of_order = (ta && !ha) || (!ta && !ts && ha) || (ts && !ta && !ha && !hs) ||
                              (earlier_patch_active && (!ta || !ha));
    if (out_of_order) {
      return transaction_refusal("Minimal UI Theme found an out-of-order earlier CR cleanup state; the pending journal "
                                 "and artifacts were preserved");
    }
    return ok();
  }
  // Without a journal no cleanup has begun, so the active patch must still have both of its files
  // in place.
  if (!ta || !ha) {
    return transaction_refusal("Minimal UI Theme found an incomplete earlier CR west-panel patch; the exact helper and "
                               "test must accompany the active import/call before cleanup");
  }
  return ok();
}

Result<MinimalUiThemeState> inspect_context(const MinimalUiThemeContext& context) {
  if (!context.supports_configuration) return MinimalUiThemeState{false, true, false, false, false};
  const MinimalUiThemeTransaction transaction = TRY(MinimalUiThemeTransaction::bind(context));
  const StylesheetSnapshot stylesheet = TRY(read_bound_stylesheet_snapshot(transaction.stylesheet(), true));
  const std::optional<WestPanelSnapshot> west = TRY(transaction.read_west_panel_snapshot());
  const LegacyArtifactCleanupPlan plan = TRY(transaction.read_legacy_artifact_cleanup_plan());
  const bool pending = stylesheet.pending_marker_range.has_value();
  // A pending marker beside an enabled stylesheet does not count as a disable in progress.
  // Leftover artifacts are then refused below, unless the earlier patch is still active.
  const bool disable_pending = pending && !stylesheet.enabled;
  const bool earlier_patch = west && west->has_earlier_patch;
  if (disable_pending || earlier_patch) {
    TRY(validate_legacy_artifact_cleanup_state(plan, earlier_patch, pending));
  } else if (!plan.empty()) {
    return transaction_refusal("Minimal UI Theme found orphaned or mixed earlier CR helper/test artifacts without their "
                               "exact pending off transaction; every artifact was preserved");
  }
  return state_from_snapshots(stylesheet, west);
}

}  // namespace velmora::theme::minimal
