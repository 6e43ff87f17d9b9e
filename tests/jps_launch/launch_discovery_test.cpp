/*
 * Checks launch discovery against a project, JDK and IDE on disk, and the later steps that decide
 * whether a discovered launch may still be used. Most tests pass in a frozen capability, so
 * discovery compares inputs instead of starting a JVM. A discovered launch then goes through
 * read-only revalidation, build validation and the check of the selected Application, each of
 * which must notice a change made since. The last test runs the real probe in a child process with
 * its own mounts and sends its findings back as text.
 */
#include "jps_launch/launch_discovery.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "jps_state/broker_paths.hpp"
#include "jps_capability/capability_probe.hpp"
#include "jps_capability/capability_witness.hpp"
#include "jps_capability/dynamic_capability.hpp"
#include "jps_launch/generation_revalidation.hpp"
#include "jps_launch/selected_application.hpp"
#include "support/launch_project.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Discovery with a frozen capability: everything but the probe, so no JVM runs.
class HeadlessJpsLaunchDiscovery : public ::testing::Test {
 protected:
  // Reads `frozen_` at each call, so a test steers discovery by changing that member or the
  // project on disk. The IDE is passed as the directory above `project_.ide`.
  Result<ValidatedBuildMainLaunch> discover() {
    return discover_build_main_launch_with_frozen_capability(project_.root, project_.ide.parent_path().string(),
                                                             std::nullopt, frozen_);
  }
  // Gives success a text as well, so that one string comparison covers both outcomes.
  std::string refusal() {
    const auto launch = discover();
    return launch ? "discovered" : launch.error().text();
  }

  // Must be declared before `frozen_`, whose initialiser asks it for the capability.
  testing::LaunchProject project_;
  ValidatedBuildMainLaunch frozen_ = project_.frozen_capability();
};

TEST_F(HeadlessJpsLaunchDiscovery, AFrozenCapabilityIsReusedAndTheGenerationIsStable) {
  const auto launch = discover();
  ASSERT_TRUE(launch) << launch.error().text();
  // These four values are taken from the frozen capability unchanged; the facts checked after them
  // belong to the project, the IDE and the JDK.
  EXPECT_EQ(launch->builder_classpath, frozen_.builder_classpath);
  EXPECT_EQ(launch->reflection_opens, frozen_.reflection_opens);
  EXPECT_EQ(launch->capability_fingerprint, frozen_.capability_fingerprint);
  EXPECT_EQ(launch->capability_witness, frozen_.capability_witness);
  EXPECT_EQ(launch->ide_home, project_.ide);
  EXPECT_EQ(launch->jdk_version, "21.0.4");
  EXPECT_EQ(launch->java_executable, project_.jdk / "bin/java");
  EXPECT_FALSE(launch->make_policy);
  EXPECT_FALSE(launch->include_tests);
  EXPECT_EQ(launch->generation_fingerprint.size(), 64U);
  EXPECT_FALSE(launch->model_watch_roots.empty());
  // No module refers to a JDK yet. The `inheritedJdk` entry written below is what brings
  // `project_.jdk` into the list.
  EXPECT_EQ(launch->classpath_manifest.sdk_homes, std::vector<fs::path>{});

  // Rediscovered from itself: the same generation.
  frozen_ = *launch;
  const auto again = discover();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->generation_fingerprint, launch->generation_fingerprint);

  // A module file or JDK change is a new generation.
  project_.module(R"(<orderEntry type="inheritedJdk"/>)");
  const auto with_sdk = discover();
  ASSERT_TRUE(with_sdk) << with_sdk.error().text();
  EXPECT_EQ(with_sdk->classpath_manifest.sdk_homes, std::vector<fs::path>{project_.jdk});
  EXPECT_NE(with_sdk->generation_fingerprint, launch->generation_fingerprint);
  // Compared with `with_sdk`, so the digest must react to the release text itself. Discovery still
  // succeeds with the same `frozen_`: a changed project or JDK makes a new generation but does not
  // invalidate the capability.
  testing::write_file(project_.jdk / "release", "JAVA_VERSION=\"21.0.5\"\n");
  const auto new_jdk = discover();
  ASSERT_TRUE(new_jdk) << new_jdk.error().text();
  EXPECT_NE(new_jdk->generation_fingerprint, with_sdk->generation_fingerprint);
}

TEST_F(HeadlessJpsLaunchDiscovery, RefusesAChangedOrUnprovableFrozenCapability) {
  // Kept so that the valid witness can be put back after each tampering.
  auto witness = frozen_.capability_witness;
  frozen_.capability_witness.reset();
  EXPECT_EQ(refusal(), "frozen JPS capability has no immutable input witness");
  frozen_.capability_witness = witness;

  // Fingerprint and witness digest are changed together so that they agree with each other. Only
  // the comparison with the inputs on disk can then refuse them.
  frozen_.capability_fingerprint = std::string(64, '0');
  frozen_.capability_witness->digest = std::string(64, '0');
  EXPECT_EQ(refusal(), "dynamic JPS capability inputs changed since the successful probe");
  // Now the witness is valid again while the fingerprint still holds the wrong digest. The two
  // disagree, which gives a different message from the case above.
  frozen_.capability_witness = witness;
  EXPECT_EQ(refusal(), "dynamic JPS capability inputs changed after preload");
  // The fingerprint has to equal the witness digest; with both in step and the disk unchanged,
  // discovery works again.
  frozen_.capability_fingerprint = witness->digest;
  EXPECT_EQ(refusal(), "discovered");

  // A touched IDE JAR refuses the frozen capability.
  testing::write_file(project_.ide / "lib/extra.jar", "jar");
  EXPECT_EQ(refusal(), "dynamic JPS capability inputs changed since the successful probe");
}

TEST_F(HeadlessJpsLaunchDiscovery, ReadOnlyRevalidationOfAPreparedGeneration) {
  const auto prepared = discover();
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_TRUE(rediscover_matching_generation(*prepared, ""));
  // One message serves every mismatch below, whether it lies in the prepared launch or in the
  // project on disk.
  const std::string changed =
      "JPS project/IDE generation changed after preload; the prepared compiler was retired before request delivery";
  // Nothing on disk differs here. Only the prepared copy is altered, which shows that the JDK
  // version is compared with the one found again.
  auto other_jdk = *prepared;
  other_jdk.jdk_version = "17";
  EXPECT_EQ(rediscover_matching_generation(other_jdk, "").error().text(), changed);
  auto other_heap = *prepared;
  other_heap.build_process_heap_mebibytes += 1;
  EXPECT_EQ(rediscover_matching_generation(other_heap, "").error().text(), changed);

  // Shared with the validators by reference. Once set it stays set, so it must be cleared before a
  // validation can succeed again.
  std::atomic<bool> retire = false;
  const OwnBuildMainIdentity own{42, "instance"};
  // `inspect` captures this by reference, so assigning it later changes the answer without
  // building a new callback.
  std::optional<std::string> note;
  const ReadyJpsOwnershipInspection inspect = [&](const fs::path& root, const OwnBuildMainIdentity& builder) {
    EXPECT_EQ(root, prepared->project_root);
    EXPECT_EQ(builder.pid, 42U);
    return Result<std::optional<std::string>>(note);
  };
  // The outer result says whether validation succeeded and the inner optional carries the
  // ownership note, so `std::nullopt` here means validated and nothing to report.
  EXPECT_EQ(*validate_broker_generation_readonly(*prepared, "", own, inspect, retire), std::nullopt);
  // A retire while the ownership is inspected wins over its note.
  const ReadyJpsOwnershipInspection retiring = [&](const fs::path&, const OwnBuildMainIdentity&) {
    // Sets the flag from inside the callback. The validator can only report the retirement if it
    // reads the flag again after the inspection returns.
    retire = true;
    return Result<std::optional<std::string>>(std::string("note"));
  };
  EXPECT_EQ(validate_broker_generation_readonly(*prepared, "", own, retiring, retire).error().text(),
            kReadonlyValidationRetired);
  // The flag is still set from the call above, so even the plain inspection ends in retirement.
  EXPECT_EQ(validate_broker_generation_readonly(*prepared, "", own, inspect, retire).error().text(),
            kReadonlyValidationRetired);
  retire = false;

  const BuildScopeSelection selection{std::nullopt, std::nullopt, prepared->project_root, std::nullopt,
                                      prepared->compile_tests};
  // The scope as frozen for the prepared compiler. The validator resolves the request's scope
  // anew, and the dry run below has to match this one.
  const auto frozen = resolve_build_scope_for_selection(selection, "", HeadlessJpsBuildScope::Project, false);
  ASSERT_TRUE(frozen) << frozen.error().text();
  // The request names the project through a link while the launch holds another path to it.
  // Acceptance shows that the two are matched as the same directory and not as text.
  testing::TempDir links;
  fs::create_directory_symlink(prepared->project_root, links / "project");
  HeadlessJpsBuildRequest request;
  request.project_root = links / "project";
  request.scope = HeadlessJpsBuildScope::Project;
  request.dry_run = true;
  ServerActivityCheck server_activity;
  // Captures by reference, so each later change to the request, the note, the activity check or
  // the flag reaches the next call.
  const auto build = [&] {
    return validate_broker_build_readonly(*prepared, "", own, request, *frozen, inspect, server_activity, retire);
  };
  using Kind = ReadonlyBuildValidation::Kind;
  auto validated = build();
  ASSERT_EQ(validated.kind, Kind::Validated) << validated.message;
  EXPECT_TRUE(same_stable_build_scope(*validated.scope, *frozen));
  // A dry run also yields an ordinal, 0 for this project; the same request without `dry_run`
  // yields none.
  EXPECT_EQ(validated.fs_state_ordinal->ordinal, 0U);
  request.dry_run = false;
  EXPECT_FALSE(build().fs_state_ordinal);

  // The scope and the generation are still valid, yet a note turns the outcome into
  // `OwnershipNote` and becomes its message.
  note = "Studio holds the project";
  validated = build();
  EXPECT_EQ(validated.kind, Kind::OwnershipNote);
  EXPECT_EQ(validated.message, "Studio holds the project");
  note.reset();

  // The directory that holds the link is not the project. The request is therefore foreign, a kind
  // of its own.
  request.project_root = links.path();
  validated = build();
  EXPECT_EQ(validated.kind, Kind::ForeignRequest);
  EXPECT_EQ(validated.message, "broker Build project identity does not match");
  request.project_root = prepared->project_root;
  // The project root is right again, so this refusal comes from the IDE path alone.
  request.ide_app_path = links.path();
  EXPECT_EQ(build().kind, Kind::ForeignRequest);
  request.ide_app_path.reset();
  // `prepared` was discovered without a Make policy, and a rebuild is refused for that reason. The
  // activity check answers false, and the following call with a policy shows that this answer lets
  // the rebuild through.
  request.scope = HeadlessJpsBuildScope::ProjectRebuild;
  server_activity = [](const fs::path&) { return Result<bool>(false); };
  EXPECT_EQ(build().message, "missing selected Make policy");
  // With the Make policy that froze the compiler, a rebuild keeps its own full-rebuild scope.
  auto with_policy = *prepared;
  with_policy.make_policy = SelectedMakePolicy{HeadlessJpsBuildScope::Project, false};
  validated = validate_broker_build_readonly(with_policy, "", own, request, *frozen, inspect, server_activity, retire);
  ASSERT_EQ(validated.kind, Kind::Validated) << validated.message;
  EXPECT_EQ(validated.scope->request_kind, "project_rebuild");
  EXPECT_EQ(validated.scope->target_types, std::vector<std::string>{"all-modules"});
  EXPECT_TRUE(validated.scope->include_tests);

  // Any change to a module file is a new generation.
  project_.module(R"(<orderEntry type="inheritedJdk"/>)");
  EXPECT_EQ(rediscover_matching_generation(*prepared, "").error().text(), changed);
}

TEST_F(HeadlessJpsLaunchDiscovery, SelectedApplicationStillMatchesTheLaunch) {
  const auto launch = discover();
  ASSERT_TRUE(launch) << launch.error().text();
  // Rewrites the whole workspace with a single Application, `Server`, whose alternative JRE is the
  // given home. The other fields stay fixed, so the JRE is all that differs between calls.
  const auto server = [&](const fs::path& jre) {
    testing::write_file(project_.root / ".idea/workspace.xml",
                        R"(<project><component name="RunManager"><configuration name="Server" type="Application" )"
                        R"(factoryName="Application"><option name="MAIN_CLASS_NAME" value="a.Main"/>)"
                        R"(<option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/>)"
                        R"(<option name="ALTERNATIVE_JRE_PATH" value=")" +
                            jre.string() + R"("/></configuration></component></project>)");
  };
  server(project_.jdk);
  const auto check = [&](std::string_view name) {
    const auto valid = validate_selected_application(*launch, name);
    return valid ? std::string("valid") : valid.error().text();
  };
  // Blanks around the name are trimmed before the lookup.
  EXPECT_EQ(check(" Server "), "valid");
  // Refused before any lookup: 257 characters, nothing, a control character inside, and only
  // blanks, which trim to nothing.
  for (const std::string& bad : {std::string(257, 'a'), std::string(), std::string("Ser\tver"), std::string("  ")}) {
    EXPECT_EQ(check(bad), "selected Application identity is invalid");
  }
  // Differs from the check above: an inspection accepts a blank name, while a tab inside a name is
  // still refused.
  EXPECT_TRUE(validate_inspection_application("  "));
  EXPECT_EQ(validate_inspection_application("a\tb").error().text(), "selected Application identity is invalid");
  EXPECT_NE(check("Other").find("cannot resolve selected Application: "), std::string::npos);
  // An Application XML that is a link, even to a file of the project, is refused (by the project reader).
  fs::rename(project_.root / ".idea/workspace.xml", project_.root / "workspace-target.xml");
  // The linked content is the same as before, so the link itself is what gets refused.
  fs::create_symlink(project_.root / "workspace-target.xml", project_.root / ".idea/workspace.xml");
  EXPECT_EQ(check("Server"),
            "cannot resolve selected Application: project metadata file is unsafe or exceeds its size limit");
  fs::remove(project_.root / ".idea/workspace.xml");
  fs::rename(project_.root / "workspace-target.xml", project_.root / ".idea/workspace.xml");

  // Another JDK for the Application, then a replaced builder classpath entry.
  testing::TempDir other;
  // The copy has the same contents as the launch's JDK, so the refusal rests on where it lies and
  // not on what it holds. The message shows the canonical path.
  fs::copy(project_.jdk, other / "jdk", fs::copy_options::recursive);
  server(other / "jdk");
  EXPECT_EQ(check("Server"),
            fmt::format("selected Application JDK `{}` no longer matches the validated BuildMain JDK `{}`",
                        (fs::canonical(other.path()) / "jdk/bin/java").string(), launch->java_executable.string()));
  server(project_.jdk);
  // The last entry is respelled through `lib/../lib`, which leads back to `lib`. A different
  // spelling is already enough to count as a changed classpath.
  auto moved = *launch;
  moved.builder_classpath.back() = project_.ide / "plugins/java/lib/../lib/java-compile-server.jar";
  const auto changed = validate_selected_application(moved, "Server");
  EXPECT_EQ(changed ? "valid" : changed.error().text(), "validated JPS classpath identity changed");

  // The Application is valid, so control reaches the ownership callback. It receives the pid 7
  // passed in, and its error is returned as it is.
  const auto owned = validate_selected_application_and_ownership(
      *launch, "Server", 7, [](const fs::path&, std::optional<std::uint32_t> pid) -> Status {
        return VelmoraError::message(fmt::format("owned by {}", *pid));
      });
  EXPECT_EQ(owned.error().text(), "owned by 7");
}

// Uses `lstat`, so a symbolic link shows its own mode and not its target's. The mask keeps the
// permission bits only: a directory of mode 040700 gives `700`.
std::string mode_text(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  return fmt::format("{:o}", status.st_mode & 07777);
}

// Runs `scenario` in a child with a private mount namespace whose account home is an empty 0700
// tmpfs, since a fresh discovery keeps its probe in that home; returns what the scenario reported.
std::string in_private_home(const std::function<std::string()>& scenario, const fs::path& report) {
  // The mounts must not touch the test process, and a child can be thrown away together with its
  // namespace.
  const pid_t child = ::fork();
  if (child == 0) {
    std::string text;
    const passwd* entry = ::getpwuid(::geteuid());
    // The order matters. The child leaves the shared mount namespace first, then marks every mount
    // private so that nothing spreads back to the parent, and only then covers the home. The first
    // failure stops the chain, and the report carries its errno. Creating the namespace needs
    // mount privileges.
    if (entry == nullptr || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", entry->pw_dir, "tmpfs", 0, "mode=0700") != 0) {
      text = fmt::format("no private home: errno {}", errno);
    } else {
      // An exception must not leave this block: it would unwind into the test framework inside the
      // child, and the parent would get no report.
      try {
        text = scenario();
      } catch (const std::exception& error) {
        text = std::string("exception: ") + error.what();
      }
    }
    // The temporary stream closes at the end of this statement, so the text is written before
    // `_exit`, which flushes nothing. `_exit` also skips destructors, so the child does not delete
    // temporary directories the parent still uses.
    std::ofstream(report) << text;
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The report alone decides the outcome, not the exit status. It must lie outside the account
  // home, because the child's tmpfs vanishes with the child.
  return fs::exists(report) ? testing::read_file(report) : "no report";
}

// A fresh discovery runs the probe once through the IDE's bundled runtime, which counts its runs;
// from then on the launch is frozen and nothing starts a JVM.
TEST(HeadlessJpsLaunchDiscoveryRealJvm, AFreshDiscoveryProbesOnceAndItsFrozenLaunchNeedsNoJvm) {
  testing::LaunchProject project;
  const testing::TempDir scratch;
  const fs::path runs = scratch / "java-runs";
  const fs::path java = project.ide / "jbr/Contents/Home/bin/java";
  // The line goes in after the first newline, below the interpreter line of the script. Each start
  // of the runtime then appends to `runs` before the script does its usual work.
  std::string wrapper = testing::read_file(java);
  wrapper.insert(wrapper.find('\n') + 1, fmt::format("echo run >>'{}'\n", runs.string()));
  testing::write_file(java, wrapper, 0755);
  // `echo run` writes four bytes, the newline included, so a file of 8 bytes means two runs. No
  // file means none.
  const auto java_runs = [&] { return fs::exists(runs) ? static_cast<int>(testing::read_file(runs).size() / 4) : 0; };
  const std::optional<std::string> ide = project.ide.parent_path().string();

  // Failed expectations in the child would never reach the parent's test result, so the scenario
  // describes what it saw and the parent compares the text. An early return carries the error that
  // stopped it.
  const std::string report = in_private_home(
      [&] {
        std::ostringstream out;
        const auto fresh = discover_build_main_launch(project.root, ide, std::nullopt);
        if (!fresh) return "fresh: " + fresh.error().text();
        out << "java runs after the fresh discovery: " << java_runs() << "\n";
        const auto paths = broker_paths(project.root);
        if (!paths) return "paths: " + paths.error().text();
        // The directory name ends in the first 32 characters of the probe source's identity, so a
        // changed probe source gets a directory of its own.
        const fs::path probe =
            paths->controller_cache_directory /
            fmt::format("capability-probe-{}", dynamic_capability::probe_source_identity().substr(0, 32));
        // These modes are private to the account: the directory opens for its owner only, and so
        // does the source inside it.
        out << "probe directory " << mode_text(probe) << ", source "
            << mode_text(probe / std::string(dynamic_capability::PROBE_SOURCE_FILE_NAME)) << "\n";
        out << "class path as probed: " << (fresh->builder_classpath == project.builder_classpath()) << "\n";

        const auto frozen = discover_build_main_launch_with_frozen_capability(project.root, ide, std::nullopt, *fresh);
        if (!frozen) return out.str() + "frozen: " + frozen.error().text();
        out << "frozen: same generation " << (frozen->generation_fingerprint == fresh->generation_fingerprint)
            << ", same capability " << (frozen->capability_fingerprint == fresh->capability_fingerprint) << "\n";
        out << "revalidated: " << (rediscover_matching_generation(*fresh, "") ? "yes" : "no") << "\n";
        // The module changes before the IDE does, so this refusal can only come from the project.
        // The later refusal still names the capability, although the module change is there too.
        project.module(R"(<orderEntry type="inheritedJdk"/>)");
        const auto changed = rediscover_matching_generation(*fresh, "");
        out << "module changed: " << (changed ? "accepted" : changed.error().text()) << "\n";
        testing::write_file(project.ide / "lib/extra.jar", "jar");
        const auto touched = discover_build_main_launch_with_frozen_capability(project.root, ide, std::nullopt, *fresh);
        out << "IDE JAR added: " << (touched ? "accepted" : touched.error().text()) << "\n";
        // Counted again at the end: a step that quietly probed once more would raise the number to
        // 2.
        out << "java runs at the end: " << java_runs() << "\n";
        return out.str();
      },
      scratch / "report");
  EXPECT_EQ(report,
            "java runs after the fresh discovery: 1\n"
            "probe directory 700, source 600\n"
            "class path as probed: 1\n"
            "frozen: same generation 1, same capability 1\n"
            "revalidated: yes\n"
            "module changed: JPS project/IDE generation changed after preload; the prepared compiler was retired "
            "before request delivery\n"
            "IDE JAR added: dynamic JPS capability inputs changed since the successful probe\n"
            "java runs at the end: 1\n");
}

}  // namespace
}  // namespace velmora::headless_jps
