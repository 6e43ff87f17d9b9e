/*
 * Renders a build request into its tab-separated text form and pins both the grammar and the
 * refusals. A payload is a header line, followed by one encoded line for each changed path,
 * deleted path and module, in that order. The scope, the session id, the ordinal and the path sets
 * are each broken in turn, and the error text shows which rule refused them. Size limits are
 * tested on inputs built to reach them.
 */
#include "jps_launch/scoped_build_payload.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "text/base64url.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Resolving a scope does not supply the session id that rendering demands, so it is added here.
ResolvedBuildScope project_make(std::string session = "7") {
  ResolvedBuildScope scope = resolve_project_build_scope_with_rebuild(true, false);
  scope.parameters[std::string(kExecutionSessionIdKey)] = std::move(session);
  return scope;
}

// The project root is fixed at /p, so paths in a delta have to lie below it.
std::string render(PayloadMode mode, std::int64_t ordinal, const SourceDelta& delta, const ResolvedBuildScope& scope) {
  const auto payload = render_scoped_build_payload(mode, ordinal, delta, "/p", scope);
  return payload ? *payload : "error: " + payload.error().text();
}

TEST(HeadlessJpsScopedBuildPayload, RendersTheGrammar) {
  // A project scope has no modules and no run name, which leaves a 0 and an empty column between
  // two tabs before the session id.
  EXPECT_EQ(render(PayloadMode::Rescan, 0, {}, project_make()), "STAGE\tRESCAN\t0\t0\tPROJECT\t1\t0\t0\t\t7\n");
  // The numbers after STAGE are the ordinal 12, one changed path and no deleted path.
  EXPECT_EQ(render(PayloadMode::Incremental, 12, {{"/p/src/A.java"}, {}}, project_make()),
            "STAGE\t12\t1\t0\tPROJECT\t1\t0\t0\t\t7\n" + text::base64url_encode("/p/src/A.java") + "\n");

  auto modules = *application_request_scope::resolve("Server ?>", true, HeadlessJpsBuildScope::ApplicationIncludingOsgi,
                                                     false, {"app", "base"});
  modules.parameters[std::string(kExecutionSessionIdKey)] = "9";
  const std::string payload = render(PayloadMode::Incremental, 3, {{"/p/a/ÿ?.gs"}, {"/p/b"}}, modules);
  // The header counts one changed path, one deleted path and two modules, which tells a reader how
  // to divide the four lines that follow.
  EXPECT_EQ(payload,
            fmt::format("STAGE\t3\t1\t1\tMODULES\t0\t1\t2\t{}\t9\n{}\n{}\n{}\n{}\n",
                        text::base64url_encode("Server ?>"), text::base64url_encode("/p/a/ÿ?.gs"),
                        text::base64url_encode("/p/b"), text::base64url_encode("app"), text::base64url_encode("base")));
  // The path is chosen to tell the alphabets apart: its bytes 61 2F C3 would be `YS/D` in standard
  // Base64. Its 11 bytes would also need padding there.
  const std::string body = payload.substr(payload.find('\n'));
  EXPECT_EQ(body.find_first_of("+/="), std::string::npos);
}

TEST(HeadlessJpsScopedBuildPayload, RefusedScopes) {
  auto rebuild = resolve_project_build_scope_with_rebuild(false, true);
  // Without tests, the rebuild scope is judged by the rules for module scopes and fails on its
  // target count.
  rebuild.include_tests = false;
  EXPECT_EQ(render(PayloadMode::Rescan, 0, {}, rebuild), "error: JPS module scope has an invalid target count");
  auto application =
      *application_request_scope::resolve("Server", false, HeadlessJpsBuildScope::Application, true, {"app"});
  // A prefix with no name behind it is treated like the missing parameter tested next.
  application.parameters["RUN_CONFIGURATION"] = "Application:";
  EXPECT_EQ(render(PayloadMode::Rescan, 0, {}, application),
            "error: JPS Application scope has no validated run-configuration parameter");
  application.parameters.erase("RUN_CONFIGURATION");
  EXPECT_EQ(render(PayloadMode::Rescan, 0, {}, application),
            "error: JPS Application scope has no validated run-configuration parameter");
  // A valid value is put back before the next field is broken, so the new message cannot stem from
  // the old fault.
  application.parameters["RUN_CONFIGURATION"] = "Application: S";
  application.target_types.pop_back();
  EXPECT_EQ(render(PayloadMode::Rescan, 0, {}, application), "error: JPS target scope semantics are inconsistent");
  application.target_types = application_target_types(true);
  application.modules = {"app", "app"};
  EXPECT_EQ(render(PayloadMode::Rescan, 0, {}, application),
            "error: JPS module scope contains an invalid or duplicate name");
  application.modules.clear();
  EXPECT_EQ(render(PayloadMode::Rescan, 0, {}, application), "error: JPS module scope has an invalid target count");

  // The id must be a positive signed 64-bit number written in digits alone. 9223372036854775808 is
  // 2^63, one too large, while the value just below it is accepted further down.
  for (const std::string session : {"0", "9223372036854775808", "+1", "1x", ""}) {
    EXPECT_EQ(render(PayloadMode::Rescan, 0, {}, project_make(session)),
              "error: JPS execution-session builder parameter is invalid")
        << session;
  }
  EXPECT_EQ(render(PayloadMode::Rescan, 0, {}, project_make("9223372036854775807")).substr(0, 5), "STAGE");
  auto no_session = project_make();
  no_session.parameters.clear();
  EXPECT_EQ(render(PayloadMode::Rescan, 0, {}, no_session),
            "error: JPS request has no execution-session builder parameter");
  // Ordinal 0 goes with a rescan; an incremental build needs at least 1.
  EXPECT_EQ(render(PayloadMode::Incremental, 0, {}, project_make()),
            "error: JPS build delta ordinal is outside the Java long range");
}

TEST(HeadlessJpsScopedBuildPayload, RefusedDeltas) {
  const auto scope = project_make();
  // The second and third paths lie inside the project and are refused merely for not being
  // normalised. The same path may not be both changed and deleted.
  const std::vector<std::pair<SourceDelta, std::string>> cases = {
      {{{"/q/A.java"}, {}}, "error: JPS delta path `/q/A.java` escapes or is not normalized for the project"},
      {{{"/p/x/../A.java"}, {}}, "error: JPS delta path `/p/x/../A.java` escapes or is not normalized for the project"},
      {{{"/p//A.java"}, {}}, "error: JPS delta path `/p//A.java` escapes or is not normalized for the project"},
      {{{"/p/A\tB"}, {}}, "error: JPS delta path contains a control character"},
      {{{"/p/A"}, {"/p/A"}}, "error: JPS build delta contains a duplicated changed/deleted path"},
      {{{"relative"}, {}}, "error: path `relative` is not absolute"},
  };
  for (const auto& [delta, expected] : cases) EXPECT_EQ(render(PayloadMode::Incremental, 1, delta, scope), expected);
  // A rescan replaces the path sets, so sending both is a contradiction and not something to
  // ignore.
  EXPECT_EQ(render(PayloadMode::Rescan, 0, {{"/p/A"}, {}}, scope),
            "error: JPS rescan payload must not contain an incremental path set");
  EXPECT_TRUE(render(PayloadMode::Incremental, 1, {{fs::path("/p/\xff")}, {}}, scope).ends_with("is not UTF-8"));

  SourceDelta many;
  // The bound covers changed and deleted paths together: 100,000 changed paths pass, and a single
  // deleted one on top is too many.
  for (int i = 0; i < 100'000; ++i) many.changed.emplace_back(fmt::format("/p/{}", i));
  EXPECT_EQ(render(PayloadMode::Incremental, 1, many, scope).substr(0, 5), "STAGE");
  many.deleted.emplace_back("/p/x");
  // Cutting the text at 80 characters keeps the short error whole, but spares the test output a
  // huge payload if the call should succeed.
  EXPECT_EQ(render(PayloadMode::Incremental, 1, many, scope).substr(0, 80),
            "error: JPS build delta exceeds the path-count safety bound");
  // Two paths of 4,194,306 bytes make 8,388,612 bytes together. That is far below the path count,
  // so the byte bound has to catch it.
  const SourceDelta wide{{fs::path("/p/" + std::string(4'194'303, 'a')), fs::path("/p/" + std::string(4'194'303, 'b'))},
                         {}};
  EXPECT_EQ(render(PayloadMode::Incremental, 1, wide, scope).substr(0, 80),
            "error: JPS build delta exceeds the decoded-byte safety bound");
}

}  // namespace
}  // namespace velmora::headless_jps
