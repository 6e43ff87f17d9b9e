/*
 * Feeds a launch or a request, field by field, into one running hash and returns the result as
 * hexadecimal text. Every step for a generation shares a single hasher, so the order of the calls
 * is part of the digest: moving, adding or dropping one changes the value for unchanged inputs.
 * The launch's own fields go in first, then the module roots found on disk, and last the model,
 * classpath and binary steps, which write into the same hasher. The request digest is independent
 * of this and cannot fail.
 */
#include "jps_launch/generation_fingerprint.hpp"

#include "jps_memory/build_memory_plan.hpp"
#include "jps_records/controller_failure.hpp"
#include "jps_launch/generation_binary_fingerprint.hpp"
#include "jps_launch/generation_model_fingerprint.hpp"
#include "jps_launch/module_roots.hpp"
#include "jps_capability/native_capture_artifact.hpp"
#include "jps_capability/reader_compatibility.hpp"
#include "jps_state/stable_fingerprint.hpp"

namespace velmora::headless_jps {
namespace {

// Maps the policy to a fixed label, so that no policy at all still differs from each policy
// present. Application scope with no_error_check set gives "make-policy:unsupported", the same
// label as any scope not handled here, while the OSGi scope has a label for both values of the
// flag.
std::string_view make_policy_text(const std::optional<SelectedMakePolicy>& policy) {
  if (!policy) return "make-policy:none";
  if (policy->scope == HeadlessJpsBuildScope::Application) {
    return policy->no_error_check ? "make-policy:unsupported" : "make-policy:application";
  }
  if (policy->scope == HeadlessJpsBuildScope::ApplicationIncludingOsgi) {
    return policy->no_error_check ? "make-policy:application-including-osgi-no-error-check"
                                  : "make-policy:application-including-osgi";
  }
  return "make-policy:unsupported";
}

}  // namespace

Result<std::string> generation_fingerprint(const ValidatedBuildMainLaunch& launch,
                                           const std::optional<project::IdeaRunConfiguration>& application,
                                           generation_archive_observation::GenerationArchiveObservation observation) {
  FingerprintHasher hasher;
  // These tags version the digest: editing any of them gives every generation a new fingerprint
  // even when its inputs are unchanged.
  for (const std::string_view tag :
       {"headless-jps-generation-v12", "zedorizid-jps-terminal-abi-v1", "headless_jps_controller_cache.v3",
        "buildmain-terminal-hook.v8",
        "builder-parameters:run-configuration/application;execution-session/fresh-positive-long;completion-policy/"
        "no-error-check-osgi-only"}) {
    fingerprint_text(hasher, tag);
  }
  fingerprint_text(hasher, launch.product_build);
  fingerprint_text(hasher, launch.jdk_version);
  fingerprint_text(hasher, launch.application_module.value_or(""));
  fingerprint_text(hasher, launch.osgi_group_module.value_or(""));
  fingerprint_text(hasher, make_policy_text(launch.make_policy));
  // The optional flag has three states, and unset must not hash like false: unset gives "none",
  // true "on" and false "off".
  fingerprint_text(hasher, !launch.include_tests   ? "application-target-tests:none"
                           : *launch.include_tests ? "application-target-tests:on"
                                                   : "application-target-tests:off");
  fingerprint_text(hasher, launch.compile_tests ? "gosu-tests:on" : "gosu-tests:off");
  fingerprint_build_process_heap_binding(hasher, launch.heap_launch());
  fingerprint_text(hasher, launch.capability_fingerprint);
  fingerprint_text(hasher, "controller-source");
  fingerprint_text(hasher, controller_source());
  fingerprint_text(hasher, reader_compatibility::reader_recipe());
  fingerprint_text(hasher, native_capture_artifact::digest());
  fingerprint_text(hasher, "headless-jps-own-event-path-kind-mutation-union-v2");
  for (const auto* path :
       {&launch.project_root, &launch.preload_config_path, &launch.compile_server_root, &launch.fs_state_path}) {
    fingerprint_path_text(hasher, *path);
  }
  // A failed discovery ends the call without a digest, passing on only the error's text.
  auto sources = module_roots::discover_sources(launch.project_root);
  if (!sources) return VelmoraError::message(sources.error().text);
  fingerprint_text(hasher, "source-roots");
  for (const auto& root : *sources) fingerprint_path_text(hasher, root);
  auto outputs = module_roots::discover_outputs(launch.project_root);
  if (!outputs) return VelmoraError::message(outputs.error().text);
  // The label marks where the variable-length source list ends. Without it, sources {a, b} with
  // outputs {c} would feed the same sequence as sources {a} with outputs {b, c}.
  fingerprint_text(hasher, "output-roots");
  for (const auto& root : *outputs) fingerprint_path_text(hasher, root);

  TRY(generation_model_fingerprint::fingerprint_jps_model_manifest(generation_model_fingerprint::input::LiveInputs(),
                                                                   hasher, launch.project_root,
                                                                   launch.preload_config_path, application));
  // Reuses the roots discovered above, so the classpath step works from the same lists that were
  // just hashed.
  TRY(generation_binary_fingerprint::fingerprint_generation_classpath_manifest(&observation, hasher, launch, *sources,
                                                                               *outputs));
  TRY(generation_binary_fingerprint::fingerprint_launch_binaries(hasher, launch));
  return digest::to_hex(hasher.finish());
}

std::string build_request_fingerprint(std::string_view scope_parameter_fingerprint,
                                      const std::map<std::string, std::string>& parameters) {
  FingerprintHasher hasher;
  fingerprint_text(hasher, "headless-jps-request-v1");
  fingerprint_text(hasher, scope_parameter_fingerprint);
  // The map iterates in key order, so the order in which parameters were inserted does not affect
  // the digest.
  for (const auto& [name, value] : parameters) {
    fingerprint_text(hasher, name);
    fingerprint_text(hasher, value);
  }
  return digest::to_hex(hasher.finish());
}

}  // namespace velmora::headless_jps
