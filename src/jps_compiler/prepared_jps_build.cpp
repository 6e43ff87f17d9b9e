/*
 * Holds the state of one compiler pair and makes sure the pair is ended once. An explicit
 * settlement runs through `settle_children_inner`, after which the caller sets the settled flag;
 * if the record is dropped with that flag clear, the destructor of its state settles the pair and
 * hands over the fence to be updated. The identity and fence records are built from the same
 * stored parts.
 */
#include "jps_compiler/prepared_jps_build.hpp"

#include "jps_compiler/build_cancellation.hpp"
#include "jps_compiler/preparing_children.hpp"

namespace velmora::headless_jps {

PreparedJpsBuild::PreparedJpsBuild(Parts parts) : state_(std::make_unique<State>(std::move(parts))) {}

// Runs once per pair: moving the record hands over the pointer and leaves the old one without a
// state to destroy.
PreparedJpsBuild::State::~State() {
  if (!children_settled) {
    const SettledPairFenceRecord pair{parts.launch, parts.controller_identity, parts.builder_identity,
                                      parts.session_id};
    if (parts.fence) {
      // The result is stored but not reported, since a destructor has no caller to tell.
      children_settled = settle_dropped_child_pair({parts.controller, parts.controller_identity},
                                                   {parts.builder, parts.builder_identity}, *parts.fence, pair);
    }
  }
  // Nobody reads the controller's lines any more: its reader thread may end.
  if (parts.protocol_lines) parts.protocol_lines->close_receiver();
}

HeadlessJpsIdentity PreparedJpsBuild::identity() const {
  const Parts& parts = state_->parts;
  return prepared_compiler_identity(parts.launch, parts.scope, parts.application, parts.session_id,
                                    static_cast<std::uint32_t>(parts.controller.pid),
                                    static_cast<std::uint32_t>(parts.builder.pid));
}

SettledPairFenceRecord PreparedJpsBuild::settled_pair_record() const {
  const Parts& parts = state_->parts;
  return {parts.launch, parts.controller_identity, parts.builder_identity, parts.session_id};
}

Status PreparedJpsBuild::send_cancel(int controller_stdin) { return send_build_cancel(controller_stdin); }

ChildSettlement PreparedJpsBuild::settle_children_inner(bool require_successful_exit) {
  Parts& parts = state_->parts;
  // With `require_successful_exit` false, a non-zero exit is not held against the pair. The
  // settled flag in the state is not touched here, so a caller that forgets it makes the
  // destructor settle again.
  ChildSettlement settlement = settle_child_pair({parts.controller, parts.controller_identity},
                                                 {parts.builder, parts.builder_identity}, require_successful_exit);
  // Reaped children write nothing more: the texts and transcripts rendered from here on carry
  // their last output once the readers have drained it.
  if (settlement.children_settled) await_ends({&parts.controller_stderr, &parts.builder_stdout, &parts.builder_stderr});
  return settlement;
}

}  // namespace velmora::headless_jps
