/*
 * Sends one Build request over a broker connection and sorts the reply into a final outcome or a
 * notice to wait. What decides the result of a failure is whether the broker may already hold the
 * request: if it does not, the failure goes through the fallback authority, and if it may, a
 * failure marked as delivered is returned directly, because a fallback could then run the same
 * Build a second time.
 */
#include "jps_client/broker_delivery.hpp"

#include "jps_client/broker_transport.hpp"
#include "jps_client/fallback_authority.hpp"

namespace velmora::headless_jps {

namespace {

using Kind = HeadlessJpsBuildOutcome::Kind;

HeadlessJpsBuildOutcome delivered_failure(std::string reason) {
  HeadlessJpsBuildOutcome outcome;
  outcome.kind = Kind::Failed;
  outcome.reason = std::move(reason);
  outcome.request_delivered = true;
  return outcome;
}

}  // namespace

HeadlessJpsBuildOutcome ownership_admission_closed_outcome(std::string reason, bool has_closure_slot) {
  HeadlessJpsBuildOutcome outcome = delivered_failure(std::move(reason));
  outcome.request_delivered = !has_closure_slot;
  return outcome;
}

BuildDeliveryResult deliver_broker_build_request(const std::string& token, const BrokerPaths& paths,
                                                 const std::filesystem::path& root,
                                                 const HeadlessJpsBuildRequest& request,
                                                 std::optional<rt::Clock::time_point> deadline,
                                                 const ExactStopContext& context) {
  BrokerWireRequest wire;
  wire.token = token;
  wire.body = BrokerWireRequest::Build{request};
  const auto not_delivered = [&](std::string reason) {
    return authorize_broker_fallback_after_exact_stop(HeadlessJpsBuildOutcome::unavailable(std::move(reason), false),
                                                      deadline, root, context);
  };
  auto reply = send_wire_request_classified(paths, root, wire, deadline);
  if (!reply) {
    // The text is moved out in this branch alone; the return below still needs it for its longer
    // message.
    if (!reply.error().after_write) return not_delivered(std::move(reply.error().text));
    return delivered_failure("broker connection failed after Build delivery became indeterminate: " +
                             reply.error().text);
  }
  using R = BrokerWireResponse;
  // A Build reply also passes through the authority, so its outcome is not necessarily the one
  // returned.
  if (auto* build = std::get_if<R::Build>(&reply->body)) {
    return authorize_broker_fallback_after_exact_stop(std::move(build->outcome), deadline, root, context);
  }
  if (auto* waiting = std::get_if<R::BuildAdmissionWaiting>(&reply->body)) {
    return AdmissionWaiting{std::move(waiting->reason), waiting->operating_physical_mebibytes};
  }
  // Passing false makes the helper store true in request_delivered, so this refusal counts as
  // delivered.
  if (auto* closed = std::get_if<R::BuildAdmissionClosed>(&reply->body)) {
    return ownership_admission_closed_outcome(std::move(closed->reason), false);
  }
  if (auto* error = std::get_if<R::Error>(&reply->body)) {
    // Here the broker's own flag decides, since an Error reply arrives after a successful write
    // and the transport can no longer tell.
    if (error->request_delivered) return delivered_failure(std::move(error->reason));
    return not_delivered(std::move(error->reason));
  }
  return delivered_failure("broker returned a non-Build response to a Build request");
}

}  // namespace velmora::headless_jps
