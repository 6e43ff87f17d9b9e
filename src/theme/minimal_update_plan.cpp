/*
 * Works out the texts a run has to write and writes nothing itself. prepare_update_plan reads the
 * snapshots, cuts out a leftover pending marker, derives the target stylesheet and west panel, and
 * checks the earlier change's files against the marker. If a build is needed, it adds the marker
 * to the target again and parses the result as proof.
 */
#include "theme/minimal_update_plan.hpp"

#include <fmt/format.h>

namespace velmora::theme::minimal {
namespace {

VelmoraError plan_refusal(std::string text) { return VelmoraError::message(std::move(text)); }

// The range end is exclusive: replacing {2, 4} of "abcdef" with "X" gives "abXef". An empty
// replacement deletes the range.
std::string replaced(std::string_view text, TextRange range, std::string_view replacement) {
  std::string out(text.substr(0, range.start));
  out.append(replacement);
  out.append(text.substr(range.end));
  return out;
}

}  // namespace

std::string append_pending_marker(std::string_view text) {
  const std::string_view nl = newline_for(text);
  // Without this case an empty text would gain a blank line before the marker.
  if (text.empty()) return fmt::format("{}{}", kPendingMarker, nl);
  std::string out(text);
  if (!out.ends_with('\n')) out.append(nl);
  out.append(kPendingMarker);
  out.append(nl);
  return out;
}

Result<MinimalUiThemeUpdatePlan> prepare_update_plan(const MinimalUiThemeTransaction& transaction, bool enable) {
  MinimalUiThemeUpdatePlan plan;
  plan.stylesheet = TRY(read_bound_stylesheet_snapshot(transaction.stylesheet(), true));
  plan.west = TRY(transaction.read_west_panel_snapshot());
  plan.state = state_from_snapshots(plan.stylesheet, plan.west);
  const StylesheetSnapshot& s = plan.stylesheet;

  const std::string working = s.pending_marker_range ? replaced(s.source, *s.pending_marker_range, "") : s.source;
  // Parsed again because cutting the marker shifts offsets; ranges in `s` fit only s.source, those
  // in `p` only `working`.
  const StylesheetSnapshot p = TRY(parse_stylesheet_snapshot(working));
  // Stays unchanged when turning off with no active block, or turning on while the earlier block
  // is active.
  std::string target = working;
  if (!enable) {
    if (p.managed_range) {
      target = replaced(working, *p.managed_range, "");
    } else if (p.legacy_active_range) {
      target = replaced(working, *p.legacy_active_range, "");
    }
  } else if (!p.legacy_active_range) {
    const std::string_view nl = newline_for(working);
    const std::string block = canonical_managed_block(nl);
    if (p.legacy_commented_range) {
      target = replaced(working, *p.legacy_commented_range, block);
    } else if (p.managed_range) {
      // A block already in canonical form yields the same text, so no change is recorded.
      target = replaced(working, *p.managed_range, p.appended ? canonical_appended_managed_block(nl) : block);
    } else {
      if (!is_top_level_css_offset(working, working.size())) {
        return plan_refusal("Minimal UI Theme cannot append its managed block because customer.scss ends inside an "
                            "incomplete or non-top-level SCSS construct; the source was preserved");
      }
      target = working + canonical_appended_managed_block(nl);
    }
  }
  // Compared with `working`, so removing the marker alone is no change; `pending` accounts for
  // that below.
  const bool stylesheet_changed = target != working;
  TRY(ensure_rendered_source_within_limit("requested Minimal UI Theme source", transaction.stylesheet().path(),
                                          target.size()));
  plan.target_stylesheet = std::move(target);

  if (plan.west) {
    auto rendered = TRY(minimal_west_panel::render_west_panel_source(*plan.west, enable));
    TRY(ensure_rendered_source_within_limit("requested Minimal UI Theme west-panel source",
                                            *transaction.context().west_panel_path, rendered.first.size()));
    plan.west_changed = rendered.second;
    plan.west_target = std::move(rendered.first);
  }

  const LegacyArtifactCleanupPlan legacy = TRY(transaction.read_legacy_artifact_cleanup_plan());
  const bool pending = s.pending_marker_range.has_value();
  // A marker beside an enabled stylesheet is not an unfinished disable, so enabling again remains
  // possible.
  const bool disable_pending = pending && !s.enabled;
  const bool earlier_patch = plan.west && plan.west->has_earlier_patch;
  bool cleanup_needs_run = false;
  if (disable_pending && enable) {
    return plan_refusal("Minimal UI Theme cannot enable while an earlier disable cleanup is pending; the pending "
                        "journal was preserved for an explicit off retry");
  }
  if (earlier_patch || disable_pending) {
    // Turning on also validates these files, but only turning off plans their cleanup.
    TRY(validate_legacy_artifact_cleanup_state(legacy, earlier_patch, pending));
    if (!enable) {
      cleanup_needs_run = !legacy.empty() || stylesheet_changed || plan.west_changed;
      plan.legacy_cleanup = legacy;
    }
  } else if (!legacy.empty()) {
    return plan_refusal("Minimal UI Theme found orphaned or mixed earlier CR helper/test artifacts without their exact "
                        "pending off transaction; every artifact was preserved");
  }

  // A leftover marker forces a build even when both texts already match the request.
  plan.needs_web_resources = cleanup_needs_run || stylesheet_changed || plan.west_changed || pending;
  if (plan.needs_web_resources) {
    std::string pending_source = append_pending_marker(plan.target_stylesheet);
    TRY(ensure_rendered_source_within_limit("Minimal UI Theme Web Resources pending source",
                                            transaction.stylesheet().path(), pending_source.size()));
    // Parsing back proves that the marker is recognised where it was appended, before anything
    // relies on it.
    const auto parsed = parse_stylesheet_snapshot(pending_source);
    if (!parsed || !parsed->pending_marker_range) {
      return plan_refusal("Minimal UI Theme could not produce one exact top-level Web Resources pending marker");
    }
    plan.pending_source = std::move(pending_source);
  }
  return plan;
}

}  // namespace velmora::theme::minimal
