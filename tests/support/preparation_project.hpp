/*
 * Sets up on disk, in the constructor, what a preparation needs: class path archives, a run
 * configuration, shell wrappers for java and javac, runtime directories and a fence. A test writes
 * its controller and builder scripts, then calls prepare(), which passes on the fixture's launch,
 * fence, identity cell and stop flag. The outcome is read back through on_disk(), published() and
 * the count of ownership proofs. Order matters in the constructor: the launch is discovered first,
 * because the fence copies its generation from it.
 */
#pragma once
// A project found by launch discovery for a whole compiler preparation: the real controller
// compile (the host javac, once for every test of the program), then a stand-in Java whose
// controller and builder run the scripts a test writes beside it; a fence of the launch's
// generation in phase `preloading` naming this process as the broker.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "jps_state/broker_paths.hpp"
#include "jps_capability/capability_witness.hpp"
#include "jps_compiler/compiler_preparation.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_launch/launch_discovery.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_compiler/prepared_jps_build.hpp"
#include "jps_launch/project_launch_layout.hpp"
#include "platform/process_instance_id.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/launch_project.hpp"
#include "support/real_jvm.hpp"

namespace velmora::headless_jps::preparation_fixture {

namespace fs = std::filesystem;

// The statics are built on the first call and, as the function is inline, are shared by the whole
// program, so every fixture passes the same cache directory.
inline const fs::path& shared_controller_cache_root() {
  static const testing::TempDir dir;
  static const fs::path root = dir / "controller-cache";
  return root;
}

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns a failed Result into an exception, so that a broken set-up stops the constructor with the
// error's text.
template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().text());
  return std::move(*result);
}

struct PreparationProject {
  PreparationProject() {
    // The class path's stand-in archives become empty real ones (an end record alone), which
    // the reader correction reads and javac accepts.
    for (const fs::path& entry : project_.builder_classpath()) {
      // Only entries whose whole content is "jar" are replaced. The record is 22 bytes, 4 of
      // signature and 18 zeros, which means no entries and no comment. The explicit lengths are
      // needed because zero bytes would end a C string.
      if (read_text(entry) == "jar") testing::write_file(entry, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    }
    namespace fp = dynamic_capability::fingerprint;
    const auto inventory =
        fp::inventory(project_.ide, project_.root / "studio/plugins", project_.root / ".idea/settings/config");
    // The same combined digest goes into the witness and into the frozen fingerprint below, so the
    // two agree.
    dynamic_capability::CapabilityInputWitness witness;
    witness.digest = dynamic_capability::combine_capability_fingerprints(
        inventory->digest, *fp::optional_candidates({}), *fp::contributions({}));
    ValidatedBuildMainLaunch frozen;
    frozen.capability_witness = witness;
    frozen.capability_fingerprint = witness.digest;
    frozen.builder_classpath = project_.builder_classpath();
    frozen.reflection_opens = {"--add-opens", "jdk.compiler/com.sun.tools.javac.api=ALL-UNNAMED"};
    testing::write_file(project_.root / ".idea/workspace.xml",
                        R"(<project><component name="RunManager"><configuration name="Server" type="Application" )"
                        R"(factoryName="Application"><option name="MAIN_CLASS_NAME" value="a.Main"/>)"
                        R"(<option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/>)"
                        R"(<option name="ALTERNATIVE_JRE_PATH" value=")" +
                            project_.jdk.string() + R"("/></configuration></component></project>)");
    auto discovered = discover_build_main_launch_with_frozen_capability(
        project_.root, project_.ide.parent_path().string(), std::nullopt, frozen);
    if (!discovered) throw std::runtime_error(discovered.error().text());
    launch_ = std::move(*discovered);
    // Set after the move above, which replaces the whole of launch_.
    launch_.make_policy = SelectedMakePolicy{HeadlessJpsBuildScope::Project, false};
    if (auto made = ensure_build_main_runtime_directories(launch_.project_root, launch_.compile_server_root,
                                                          launch_.fs_state_path);
        !made) {
      throw std::runtime_error(made.error().text());
    }
    // The stand-in Java: the controller runs "controller.sh", the builder "builder.sh", each
    // with the arguments it was given; javac is the host's.
    testing::write_file(project_.jdk / "bin/javac",
                        "#!/bin/sh\nexec '" + (testing::kJdk17Home / "bin/javac").string() + "' \"$@\"\n", 0755);
    // The loop looks for the controller's class name anywhere among the arguments: "-cp x
    // VelmoraJpsController s" runs controller.sh with all four, while "-cp x Other" falls through
    // to builder.sh. Both scripts are found beside java through $0.
    testing::write_file(project_.jdk / "bin/java",
                        "#!/bin/sh\nd=$(dirname \"$0\")\nfor a in \"$@\"; do\n"
                        "  [ \"$a\" = VelmoraJpsController ] && exec /bin/sh \"$d/controller.sh\" \"$@\"\n"
                        "done\nexec /bin/sh \"$d/builder.sh\" \"$@\"\n",
                        0755);
    // The default builder records its arguments one per line, overwriting those of an earlier
    // start, and then exec lets the helper take over under the same process ID. A test's own
    // builder() call replaces all of this.
    builder("printf '%s\\n' \"$@\" > '" + (project_.root / "builder-arguments").string() + "'; exec '" +
            testing::helper_path("fake_attested_builder").string() + "' \"$@\"");

    paths_ = must(broker_paths(launch_.project_root, project_.root / "home"));
    fs::create_directories(paths_.fence_path.parent_path());
    // The base fence comes from another fixture, so the fields below are overwritten from the
    // discovered launch; fence and launch then describe one generation.
    DurableBrokerFence fence = testing::stopping_broker_fence(launch_.project_root);
    fence.application_name = "Server";
    fence.product_build = launch_.product_build;
    fence.jdk_version = launch_.jdk_version;
    fence.generation_fingerprint = launch_.generation_fingerprint;
    fence.ide_home = launch_.ide_home;
    fence.java_executable = launch_.java_executable;
    fence.compile_server = must(capture_durable_path_ownership(launch_.project_root, launch_.compile_server_root,
                                                               "JPS compile-server root", true));
    // The directory is created before its ownership is captured, so that the evidence is taken
    // from a real one.
    const fs::path output = launch_.project_root / "modules/configuration/out";
    fs::create_directories(output);
    fence.output_roots = must(capture_durable_output_ownership(launch_.project_root, {output}));
    fence.phase = DurableBrokerPhase::Preloading;
    // This process is the broker, so that checks observing the recorded broker find it live.
    fence.broker = {static_cast<std::uint32_t>(::getpid()),
                    platform::current_process_instance_id(::getpid()).value_or("")};
    // Created last, when every field is set; on_disk() reads this same path.
    fence_ = must(DurableBrokerFenceHandle::create(paths_.fence_path, fence));
  }

  // Mode 0644 is enough, because the java wrapper passes the script to /bin/sh instead of
  // executing it.
  void controller(const std::string& script) { testing::write_file(project_.jdk / "bin/controller.sh", script, 0644); }
  void builder(const std::string& script) { testing::write_file(project_.jdk / "bin/builder.sh", script, 0644); }

  // Each call fills a new request from the fixture's state, so a second call meets the fence and
  // cell as the first left them. The stop flag goes by address and the ownership callback captures
  // this, so the fixture must outlive whatever still uses them.
  std::expected<PreparedJpsBuild, std::string> prepare(bool replacement = false) {
    JpsBuildPreparation preparation;
    preparation.launch = launch_;
    preparation.application = "Server";
    preparation.controller_cache_root = shared_controller_cache_root();
    preparation.replacement = replacement;
    preparation.stop = &stop_;
    preparation.identity_cell = cell_;
    preparation.fence = fence_;
    // The exchange leaves guard_ empty, where a plain move would leave the optional engaged; one
    // guard thus serves one preparation.
    preparation.delivery_guard = std::exchange(guard_, std::nullopt);
    preparation.prove_ownership = [this](const fs::path& root, std::optional<std::uint32_t>) -> Status {
      // Counted before the check, so refused proofs are included.
      ++ownership_proofs_;
      if (root != launch_.project_root) return VelmoraError::message("foreign project");
      return ok();
    };
    return PreparedJpsBuild::prepare(std::move(preparation));
  }
  // Reads the file again instead of asking fence_, so a test sees what was really written. A
  // readable fence must exist at that path.
  DurableBrokerFence on_disk() const {
    return (*read_durable_broker_fence(paths_.fence_path, launch_.project_root))->fence;
  }
  // Copies the slot inside the callback, so the result stays valid when the cell changes later.
  std::optional<HeadlessJpsIdentity> published() const {
    std::optional<HeadlessJpsIdentity> seen;
    (void)cell_->with([&](std::optional<HeadlessJpsIdentity>& slot) { seen = slot; });
    return seen;
  }

  // Declared first and so destroyed last, after the fence handle and the guard.
  testing::LaunchProject project_;
  ValidatedBuildMainLaunch launch_;
  BrokerPaths paths_;
  std::shared_ptr<DurableBrokerFenceHandle> fence_;
  std::shared_ptr<PreloadIdentityCell> cell_ = std::make_shared<PreloadIdentityCell>();
  std::atomic<bool> stop_{false};
  int ownership_proofs_ = 0;
  std::optional<GenerationDeliveryGuard> guard_;  // handed to the next preparation
};

}  // namespace velmora::headless_jps::preparation_fixture
