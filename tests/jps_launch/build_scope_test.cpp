/*
 * Checks which modules and target types a build request covers. The module tests write a small
 * IntelliJ project and expand seed modules along their dependencies; the scope tests turn a
 * selected Application or a whole project into a request with parameters and fingerprints. The
 * expanded module list goes into the Application request, which accepts it only when sorted and
 * free of duplicates. The last test covers the choice between a proposed scope and the one
 * recorded in a broker fence.
 */
#include "jps_launch/build_scope.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jps_launch/module_scope.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Modules as name -> order entries; modules.xml lists them in the order given.
class HeadlessJpsModuleScope : public ::testing::Test {
 protected:
  // Each body is placed inside the module's root manager, so it can hold order entries or broken
  // XML. The registry is rewritten on each call, so modules from an earlier call drop out of the
  // model.
  void modules(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string registry;
    for (const auto& [name, body] : entries) {
      fs::create_directories(root() / "modules" / name);
      testing::write_file(root() / "modules" / name / (name + ".iml"),
                          "<module><component name=\"NewModuleRootManager\">" + body + "</component></module>");
      registry += fmt::format(R"(<module filepath="$PROJECT_DIR$/modules/{0}/{0}.iml"/>)", name);
    }
    fs::create_directories(root() / ".idea");
    testing::write_file(root() / ".idea/modules.xml",
                        "<project><component><modules>" + registry + "</modules></component></project>");
  }
  // An empty scope leaves the attribute out altogether, which is the form for a dependency without
  // an explicit scope.
  static std::string depends(std::string_view target, std::string_view scope = "") {
    return fmt::format(R"(<orderEntry type="module" module-name="{}"{}/>)", target,
                       scope.empty() ? "" : fmt::format(R"( scope="{}")", scope));
  }
  // Joins the names in the order expand() returns them, so the expected strings also check the
  // order.
  std::string closure(const std::vector<std::string>& seeds, bool runtime = true) {
    const auto expanded = module_scope::expand(root(), seeds, runtime);
    if (!expanded) return expanded.error().text();
    std::string out;
    for (const std::string& name : *expanded) out += (out.empty() ? "" : ",") + name;
    return out;
  }
  fs::path root() const { return fs::canonical(dir_.path()); }
  testing::TempDir dir_;
};

// The modules d and e depend on each other, so expansion has to stop at modules it has already
// seen. The library entry in `a` is ignored, and the TEST dependency from b to c is followed.
TEST_F(HeadlessJpsModuleScope, ReachableModules) {
  modules({{"c", ""},
           {"a", depends("b") + R"(<orderEntry type="library" name="x"/>)"},
           {"b", depends("c", "TEST")},
           {"d", depends("e", "RUNTIME")},
           {"e", depends("d")},
           {"lone", ""}});
  EXPECT_EQ(closure({"lone"}), "lone");
  // The registry lists c first, but the result is a,b,c. Together with d,e,lone from the seeds e
  // and lone, this means the order is by name, neither by registry nor by discovery.
  EXPECT_EQ(closure({"a"}), "a,b,c");
  EXPECT_EQ(closure({"d"}), "d,e");
  // Without runtime dependencies the RUNTIME edge from d to e is not followed.
  EXPECT_EQ(closure({"d"}, false), "d");
  EXPECT_EQ(closure({"e", "lone"}), "d,e,lone");
  EXPECT_EQ(closure({"lone", "x"}), "selected JPS module `x` is absent from the IntelliJ module model");
  EXPECT_EQ(closure({}), "JPS module dependency seeds are invalid");
}

TEST_F(HeadlessJpsModuleScope, RefusedModels) {
  // Scopes are case-sensitive: "compile" is refused, while "TEST" and "RUNTIME" are accepted
  // above.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {depends("has space"), "IntelliJ module `u` has an invalid module order entry"},
      {depends(std::string(257, 'm')), "IntelliJ module `u` has an invalid module order entry"},
      {depends("gone"), "IntelliJ module `u` references unresolved module `gone`"},
      {depends("a", "compile"), "IntelliJ module `u` has unsupported dependency scope `compile`"},
  };
  for (const auto& [body, expected] : cases) {
    modules({{"a", ""}, {"u", body}});
    EXPECT_EQ(closure({"a"}), expected) << body;  // even though `u` is not reachable
  }
  std::vector<std::pair<std::string, std::string>> many;
  // Every body is broken XML. The message is about the number of modules, so 257 modules are
  // refused before their files are parsed.
  for (int i = 0; i < 257; ++i) many.emplace_back(fmt::format("m{}", i), "<broken");
  modules(many);
  EXPECT_EQ(closure({"m0"}), "IntelliJ module dependency model exceeds the capability bound");
}

TEST_F(HeadlessJpsModuleScope, ScopesForASelection) {
  modules({{"app", depends("base")}, {"base", ""}, {"cc-osgi-group", depends("osgi")}, {"osgi", ""}});
  BuildScopeSelection selection{"app", "cc-osgi-group", root(), true, false};

  // The name is passed with spaces around it, and the run configuration parameter below holds it
  // trimmed.
  const auto make = resolve_build_scope_for_selection(selection, " Server ", HeadlessJpsBuildScope::Application, false);
  ASSERT_TRUE(make) << make.error().text();
  EXPECT_EQ(make->request_kind, "application_make");
  EXPECT_EQ(make->modules, (std::vector<std::string>{"app", "base"}));
  EXPECT_EQ(make->target_types,
            (std::vector<std::string>{"java-production", "resources-production", "java-test", "resources-test"}));
  EXPECT_TRUE(make->recursive_dependencies);
  EXPECT_EQ(make->parameters.at("RUN_CONFIGURATION"), "Application: Server");
  EXPECT_EQ(make->parameters.at("RUN_CONFIGURATION_TYPE_ID"), "Application");
  // The id has to be a non-zero decimal number; stoull throws on text that does not start with
  // one, which also fails the test.
  EXPECT_GT(std::stoull(make->parameters.at(std::string(kExecutionSessionIdKey))), 0U);

  const auto osgi =
      resolve_build_scope_for_selection(selection, "Server", HeadlessJpsBuildScope::ApplicationIncludingOsgi, true);
  ASSERT_TRUE(osgi) << osgi.error().text();
  EXPECT_EQ(osgi->request_kind, "application_make_including_osgi_no_error_check");
  // The OSGi group module acts as a second seed, so its own dependency osgi is included too.
  EXPECT_EQ(osgi->modules, (std::vector<std::string>{"app", "base", "cc-osgi-group", "osgi"}));
  EXPECT_TRUE(osgi->no_error_check);
  EXPECT_NE(osgi->scope_parameter_fingerprint, make->scope_parameter_fingerprint);

  const auto refused = [&](const BuildScopeSelection& s, std::string_view name, HeadlessJpsBuildScope scope,
                           bool no_error_check) {
    const auto resolved = resolve_build_scope_for_selection(s, name, scope, no_error_check);
    return resolved ? std::string("resolved") : resolved.error().text();
  };
  EXPECT_EQ(refused(selection, "Server", HeadlessJpsBuildScope::Application, true),
            "NoErrorCheck is supported only by MakeIncludingOSGi");
  EXPECT_EQ(refused(selection, "Server", HeadlessJpsBuildScope::Project, true),
            "NoErrorCheck is not supported for a project-wide JPS scope");
  EXPECT_EQ(refused(selection, std::string(257, 's'), HeadlessJpsBuildScope::Application, false),
            "selected Application identity is invalid");
  EXPECT_EQ(refused(selection, "Ser\tver", HeadlessJpsBuildScope::Application, false),
            "selected Application identity is invalid");
  // Supplies a fixed answer to the question whether a server is running. Only a clear "no" lets a
  // full rebuild go on; "yes" and a failed check both refuse it.
  const auto rebuild = [&](Result<bool> answer) {
    const auto resolved = resolve_build_scope_for_selection(selection, "Server", HeadlessJpsBuildScope::ProjectRebuild,
                                                            false, [&](const fs::path&) { return answer; });
    return resolved ? resolved->request_kind : resolved.error().text();
  };
  EXPECT_EQ(rebuild(false), "project_rebuild");
  EXPECT_EQ(rebuild(true),
            "full-build memory assessment requires the target server stopped; no server will be stopped automatically");
  EXPECT_EQ(rebuild(VelmoraError::message("scan failed")),
            "cannot prove full-build diagnostic server exclusion: scan failed");
  // Without a check function the rebuild is refused as well, so a caller that forgets it does not
  // get a rebuild by default.
  EXPECT_EQ(refused(selection, "Server", HeadlessJpsBuildScope::ProjectRebuild, false),
            "cannot prove full-build diagnostic server exclusion: no server activity check was given");
  BuildScopeSelection unproved = selection;
  unproved.include_tests.reset();
  EXPECT_EQ(refused(unproved, "Server", HeadlessJpsBuildScope::Application, false),
            "standalone JPS launch has no proved Application test-target semantics");
  // include_tests is still unset at this point, so two values are missing and the module is the
  // one reported first.
  unproved.application_module.reset();
  EXPECT_EQ(refused(unproved, "Server", HeadlessJpsBuildScope::Application, false),
            "standalone JPS launch has no selected Application module");
}

TEST(HeadlessJpsBuildScope, ProjectScopesAndStableEquality) {
  // Two identical requests. Their single parameter differs from one call to the next, and so does
  // the request fingerprint, so neither can be used to compare scopes. The scope parameter
  // fingerprint stays the same.
  const ResolvedBuildScope first = resolve_project_build_scope_with_rebuild(false, false);
  const ResolvedBuildScope second = resolve_project_build_scope_with_rebuild(false, false);
  EXPECT_EQ(first.request_kind, "project_make");
  EXPECT_EQ(first.target_types, std::vector<std::string>{"all-modules"});
  EXPECT_TRUE(first.modules.empty());
  EXPECT_FALSE(first.include_tests);
  EXPECT_EQ(first.parameters.size(), 1U);
  EXPECT_NE(first.parameters, second.parameters);
  EXPECT_NE(first.request_fingerprint, second.request_fingerprint);
  EXPECT_EQ(first.scope_parameter_fingerprint, second.scope_parameter_fingerprint);
  EXPECT_EQ(first.scope_parameter_fingerprint.size(), 64U);
  EXPECT_TRUE(same_stable_build_scope(first, second));
  const ResolvedBuildScope rebuild = resolve_project_build_scope_with_rebuild(false, true);
  EXPECT_EQ(rebuild.request_kind, "project_rebuild");
  EXPECT_TRUE(rebuild.include_tests);
  EXPECT_FALSE(same_stable_build_scope(first, rebuild));

  // The list has to be sorted, free of duplicates, not empty and made of valid names. It is
  // refused and not repaired, so callers must pass it in the form that expand() returns.
  const std::vector<std::vector<std::string>> invalid = {{"b", "a"}, {"a", "a"}, {}, {"a b"}};
  for (const auto& modules : invalid) {
    EXPECT_EQ(application_request_scope::resolve("Server", false, HeadlessJpsBuildScope::Application, false, modules)
                  .error()
                  .text(),
              "selected Application module scope is invalid");
  }
  EXPECT_EQ(
      application_request_scope::resolve("Server", false, HeadlessJpsBuildScope::Project, false, {"a"}).error().text(),
      "selected Application module scope is invalid");
  const auto without_tests =
      application_request_scope::resolve("Server", false, HeadlessJpsBuildScope::Application, false, {"a"});
  // Without tests, the two test target types disappear and the production types keep their order.
  EXPECT_EQ(without_tests->target_types, (std::vector<std::string>{"java-production", "resources-production"}));
}

// The proposal is returned unless the fence and the observed phase both say Stopping. A rebuild
// recorded in a Ready fence, or a Stopping fence beside a Ready phase, does not override it.
TEST(HeadlessJpsBuildScope, ReleaseScopeKeepsAStoppingRebuild) {
  const ResolvedBuildScope proposed = resolve_project_build_scope_with_rebuild(false, false);
  const LaunchStatusInputs launch;
  DurableBrokerFence fence;
  fence.phase = DurableBrokerPhase::Ready;
  fence.request_kind = "project_rebuild";
  EXPECT_EQ(*resolve_release_scope(std::nullopt, std::nullopt, launch, "Server", proposed), proposed);
  EXPECT_EQ(*resolve_release_scope(fence, std::nullopt, launch, "Server", proposed), proposed);
  fence.phase = DurableBrokerPhase::Stopping;
  EXPECT_EQ(*resolve_release_scope(fence, HeadlessJpsPhase::Ready, launch, "Server", proposed), proposed);
  // A stopping rebuild is checked against the fence, whose selection differs here.
  EXPECT_FALSE(resolve_release_scope(fence, HeadlessJpsPhase::Stopping, launch, "Server", proposed));
}

}  // namespace
}  // namespace velmora::headless_jps
