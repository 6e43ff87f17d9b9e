/*
 * Decides whether a theme change is due and which request still counts. shouldReconcile compares
 * the observed state with the wanted value, and shouldBeginFreshAttempt compares signatures, so
 * the caller must keep the one from its last attempt. MinimalUIThemeRequestState holds at most one
 * token, and nothing here locks, so its calls must not race.
 */
#include "workspace_client/minimal_ui_theme_reconciliation.hpp"

#include <array>

#include "support/uuid.hpp"

namespace velmora::mac {

namespace MinimalUIThemeReconciliationPolicy {

namespace {
constexpr std::array<std::string_view, 4> kServerStartTemplateIDs{"start-server", "restart-server",
                                                                  "clean-restart-server", "full-clean-restart-server"};
}  // namespace

bool shouldReconcile(bool isPolicyCenter, bool hasFreshEngineAuthority, bool desiredEnabled,
                     const std::optional<MinimalUIThemeState>& state) {
  if (!isPolicyCenter || !hasFreshEngineAuthority || !state) return false;
  if (!state->supportsConfiguration || !state->inspectionAvailable) return false;
  // Matching values can still leave work: web resources may be pending, or a managed block may
  // remain although the theme is unwanted and already inactive.
  return state->effectiveEnabled != desiredEnabled || state->webResourcesPending ||
         (state->managedBlockPresent && !desiredEnabled);
}

std::string freshAttemptSignature(bool desiredEnabled, const MinimalUIThemeState& state) {
  std::string out = desiredEnabled ? "on" : "off";
  const auto word = [&out](bool value, std::string_view yes, std::string_view no) {
    out += ':';
    out += value ? yes : no;
  };
  word(state.supportsConfiguration, "supported", "unsupported");
  word(state.inspectionAvailable, "inspected", "unavailable");
  word(state.managedBlockPresent, "managed", "missing");
  word(state.effectiveEnabled, "active", "inactive");
  word(state.webResourcesPending, "pending", "current");
  return out;
}

bool shouldBeginFreshAttempt(const std::optional<std::string>& previousSignature, bool desiredEnabled,
                             const MinimalUIThemeState& state) {
  return !previousSignature || *previousSignature != freshAttemptSignature(desiredEnabled, state);
}

bool isServerStartingTemplate(std::string_view templateID) {
  for (const std::string_view id : kServerStartTemplateIDs) {
    if (id == templateID) return true;
  }
  return false;
}

bool requiresStartPreflight(bool isPolicyCenter) { return isPolicyCenter; }

bool requiresStartPreflight(std::string_view templateID, bool isPolicyCenter) {
  return isPolicyCenter && isServerStartingTemplate(templateID);
}

}  // namespace MinimalUIThemeReconciliationPolicy

bool MinimalUIThemeProjectActivity::permitsScheduledReconciliation() const {
  // Comparing with a default object covers every flag, so a newly added one that defaults to false
  // blocks scheduled work without a change here.
  return *this == MinimalUIThemeProjectActivity{};
}

MinimalUIThemeRequestToken MinimalUIThemeRequestState::begin(bool enabled, bool dryRun) {
  // Replaces any earlier token. The fresh id tells apart two requests with equal settings.
  return current_.emplace(MinimalUIThemeRequestToken{makeUUID(), enabled, dryRun});
}

bool MinimalUIThemeRequestState::owns(const MinimalUIThemeRequestToken& token) const {
  return current_ && *current_ == token;
}

void MinimalUIThemeRequestState::cancel() { current_.reset(); }

bool MinimalUIThemeRequestState::finish(const MinimalUIThemeRequestToken& token) {
  // A superseded request that ends late gets false and leaves the newer token in place.
  if (!owns(token)) return false;
  current_.reset();
  return true;
}

}  // namespace velmora::mac
