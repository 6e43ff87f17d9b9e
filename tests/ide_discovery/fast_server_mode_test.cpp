// The Fast Server Mode summary: conversion, component rules, composition with the project
// recipe and environment findings, the verification skip report and the stored form.

#include "ide_discovery/fast_server_mode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"

namespace velmora::ide_discovery {
namespace {

using fast_server_mode_project::FastServerModeEnvironmentOverride;
using fast_server_mode_project::FastServerModeProjectReport;

// Checks the Fast Server Mode record through its stages. A jar capability report and an
// Application's VM parameters are converted into a record, which is then composed with the project
// recipe and the environment findings. Finished records are turned into a verification skip
// report, collected in a map by Application, and written to and read back from JSON. The helpers
// build these inputs, so a test states only the values that matter to it, and the composition
// tests start from a record that has already been converted.
const std::filesystem::path kRoot = "/projects/pc";

// The capability status follows from `supported`, while the two property statuses are set
// independently. The jar path is filled in even for an unsupported report, so a test of the case
// without a jar has to reset it.
jar::FastServerModeCapabilityReport capability(bool supported, std::string boost, std::string skip) {
  jar::FastServerModeCapabilityReport report;
  report.supported = supported;
  report.capability_status = supported ? "managed" : "unsupported";
  report.boost_status = std::move(boost);
  report.skip_validation_status = std::move(skip);
  report.jar_path = "/projects/pc/lib/pc-10.jar";
  report.message = "capability message";
  return report;
}

// Runs both conversion steps in a row: capability and VM parameters become a jar report, and that
// report becomes the discovery record. An empty `vm` stands for an Application without VM
// parameters.
IdeDiscoveryFastServerMode converted(const jar::FastServerModeCapabilityReport& cap, std::optional<std::string> vm) {
  return fast_server_mode_from_report(jar::fast_server_mode_report_from_capability(cap, vm));
}

// Holds both properties behind an unrelated heap option, so they have to be picked out of a longer
// argument line.
const std::string kBothOn = "-Xmx4g -Dgw.pm.boost=true -Dgw.pm.skipvalidation=true";

// An inspection that must not run.
const EnvironmentOverrideInspection kNoInspection =
    [](const std::filesystem::path&, std::string_view) -> Result<std::vector<FastServerModeEnvironmentOverride>> {
  // ADD_FAILURE marks the test as failed but does not leave the callback, which must still return
  // a Result. The empty list lets the composition run to its end.
  ADD_FAILURE() << "environment overrides inspected";
  return std::vector<FastServerModeEnvironmentOverride>{};
};

// The two flags are separate: recipe(true, false) is switched on while its one component is still
// inactive, the combination that produces a warning from the title and effect. In a composed
// record this component follows the two Application components, so it is found at index 2.
FastServerModeProjectReport recipe(bool enabled, bool fully_optimized) {
  FastServerModeProjectReport report;
  report.enabled = enabled;
  report.fully_optimized = fully_optimized;
  fast_server_mode_project::FastServerModeProjectComponentReport common;
  common.id = "config_common";
  common.title = "Common config";
  common.effect = "Trims config.";
  common.scope = "project";
  common.status = fully_optimized ? "active" : "inactive";
  common.active = fully_optimized;
  report.components.push_back(common);
  return report;
}

// The overall status follows from support and from both properties: both effective gives
// `enabled`, one requested but not effective gives `partial`, and none requested gives `disabled`.
TEST(FastServerModeSummary, ConversionStatusesAndComponents) {
  auto unsupported = converted(capability(false, "unsupported", "unsupported"), kBothOn);
  EXPECT_EQ(unsupported.status, "unsupported");
  EXPECT_EQ(unsupported.message, "capability message");
  EXPECT_EQ(unsupported.components[0].status, "unsupported");
  EXPECT_EQ(*unsupported.components[0].warning,
            "Product Model verification is not active because its runtime capability status is `unsupported`.");

  auto enabled = converted(capability(true, "native", "managed"), kBothOn);
  EXPECT_EQ(enabled.status, "enabled");
  EXPECT_TRUE(enabled.fully_optimized);
  // The order of the components is part of what the tests rely on: index 0 is the verification
  // skip and index 1 is bulk loading. `managed` is set per component from its own status, so
  // `managed` gives true here and `native` gives false below.
  EXPECT_EQ(enabled.components[0].id, "product_model_verification_skip");
  EXPECT_TRUE(enabled.components[0].managed);
  EXPECT_EQ(enabled.components[1].status, "active");
  EXPECT_FALSE(enabled.components[1].managed);

  // `managed_available` is not the same as `managed`: the property is requested but has no effect.
  // That one component gets a warning and pulls the whole record down to `partial`, although the
  // skip side is fine.
  auto partial = converted(capability(true, "managed_available", "managed"), kBothOn);
  EXPECT_EQ(partial.status, "partial");
  EXPECT_EQ(partial.components[1].status, "warning");
  EXPECT_EQ(*partial.components[1].warning,
            "Product Model bulk loading is requested by the selected Application but is not effective; capability "
            "status is `managed_available`.");

  // Without VM parameters nothing is requested, so a fully supported jar still yields `disabled`,
  // with inactive components and no `partial`.
  EXPECT_EQ(converted(capability(true, "native", "native"), std::nullopt).status, "disabled");
  EXPECT_EQ(converted(capability(true, "native", "native"), std::nullopt).components[0].status, "inactive");
  EXPECT_EQ(application_fast_server_mode_component("x", "X", "e", false, false, "no_jar").status, "unsupported");
}

TEST(FastServerModeSummary, PropertyValuesMustBeTrue) {
  const auto cap = capability(true, "native", "native");
  // The value is unquoted, trimmed and compared without regard to case, so `' TRUE '` counts as
  // true. The single quotes also keep the blanks from ending the argument.
  EXPECT_TRUE(converted(cap, "-Dgw.pm.boost=' TRUE ' -Dgw.pm.skipvalidation=True").effective_enabled);
  // Only the word itself counts: `truee` rules out a prefix match, and `yes` and `1` rule out
  // other common spellings of true.
  for (const char* value : {"yes", "1", "truee"}) {
    auto record = converted(cap, std::string("-Dgw.pm.boost=") + value);
    EXPECT_FALSE(record.boost_property_enabled) << value;
  }
}

TEST(FastServerModeSummary, UnavailableInspectionStillReportsProperties) {
  // The properties are read from the VM text alone, so they can be reported without a jar reader.
  // Only boost is present in the text, which is why the two property flags differ although the
  // statuses are the same.
  auto record = IdeDiscoveryFastServerMode::inspection_unavailable(std::string("-Dgw.pm.boost=true"),
                                                                   VelmoraError::message("no jar reader"));
  EXPECT_EQ(record.status, "inspection_unavailable");
  EXPECT_EQ(record.skip_validation_status, "inspection_unavailable");
  EXPECT_TRUE(record.boost_property_enabled);
  EXPECT_FALSE(record.skip_validation_property_enabled);
  EXPECT_EQ(record.message,
            "Fast Server Mode capability inspection is unavailable. Its selected Application properties can still be "
            "turned off safely: no jar reader");
  ASSERT_EQ(record.components.size(), 2u);
  // Both components carry the unavailable status and a warning, whether or not their property is
  // requested.
  for (const auto& component : record.components) {
    EXPECT_EQ(component.status, "inspection_unavailable");
    EXPECT_EQ(*component.warning, component.title + " could not be inspected for the selected Application.");
  }
}

TEST(FastServerModeSummary, BoundedWarnings) {
  // The limit is 512 characters and the ellipsis comes on top of it, so 600 characters become 512
  // plus the mark.
  EXPECT_EQ(bounded_fast_server_mode_warning(std::string(600, 'w')), std::string(512, 'w') + "\xE2\x80\xA6");
  // Trimming happens before counting: the 515 bytes given here shrink to exactly 512, which fits,
  // so no ellipsis is added.
  EXPECT_EQ(bounded_fast_server_mode_warning("  " + std::string(512, 'w') + "\n"), std::string(512, 'w'));
  // Each accented letter takes two bytes, so 513 of them make 1026 bytes. The cut falls after 512
  // characters, at byte 1024; a limit counted in bytes would keep only 256 letters.
  std::string accents;
  for (int i = 0; i < 513; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(bounded_fast_server_mode_warning(accents), accents.substr(0, 1024) + "\xE2\x80\xA6");

  // Forty distinct warnings keep the first 32; two differing after 512 characters become one.
  FastServerModeProjectReport report = recipe(false, false);
  for (int i = 0; i < 40; ++i) report.warnings.push_back("warning " + std::to_string(i));
  auto record = compose_fast_server_mode_report(converted(capability(true, "native", "native"), std::nullopt),
                                                std::nullopt, std::nullopt, kRoot, report, kNoInspection);
  ASSERT_EQ(record.warnings.size(), 32u);
  EXPECT_EQ(record.warnings.front(), "warning 0");
  EXPECT_EQ(record.warnings.back(), "warning 31");

  // Both texts are 513 characters long, so each is cut to 512 `a` plus the ellipsis and they
  // become equal. Removing duplicates before the cut would leave two. The count of one also shows
  // that the inactive component of a disabled recipe adds no warning here.
  report.warnings = {std::string(512, 'a') + "x", std::string(512, 'a') + "y"};
  record = compose_fast_server_mode_report(converted(capability(true, "native", "native"), std::nullopt), std::nullopt,
                                           std::nullopt, kRoot, report, kNoInspection);
  EXPECT_EQ(record.warnings.size(), 1u);
}

TEST(FastServerModeSummary, CompositionDecidesFullyOptimized) {
  // The first four cases share this record, so their results differ only through the recipe and
  // the environment passed in.
  const auto effective = converted(capability(true, "native", "native"), kBothOn);

  // Recipe fully applied, no environment, nothing left: fully optimized and enabled.
  auto clean =
      compose_fast_server_mode_report(effective, std::nullopt, std::nullopt, kRoot, recipe(true, true), kNoInspection);
  EXPECT_TRUE(clean.fully_optimized);
  EXPECT_TRUE(clean.project_recipe_enabled);
  EXPECT_EQ(clean.status, "enabled");
  EXPECT_TRUE(clean.warnings.empty());
  // Two Application components plus the one from the recipe.
  EXPECT_EQ(clean.components.size(), 3u);

  // A blank environment is no environment: nothing is inspected.
  EXPECT_TRUE(compose_fast_server_mode_report(effective, std::string("  "), std::nullopt, kRoot, recipe(true, true),
                                              kNoInspection)
                  .fully_optimized);

  // A recipe that is not fully applied lists its inactive component.
  auto pending =
      compose_fast_server_mode_report(effective, std::nullopt, std::nullopt, kRoot, recipe(true, false), kNoInspection);
  EXPECT_FALSE(pending.fully_optimized);
  // Both properties are effective, so an unfinished recipe lowers the status only to
  // `enabled_with_warnings`. A missing property, as in the last case of this test, gives `partial`
  // instead.
  EXPECT_EQ(pending.status, "enabled_with_warnings");
  EXPECT_EQ(pending.warnings,
            std::vector<std::string>{"Project optimization `Common config` is not active. Trims config."});
  EXPECT_EQ(pending.message,
            "Fast Server Mode core Application settings are enabled, but 1 optimization warning(s) remain.");

  // A failed recipe is one warning and prevents fully_optimized.
  auto failed = compose_fast_server_mode_report(effective, std::nullopt, std::nullopt, kRoot,
                                                std::string("recipe unavailable"), kNoInspection);
  // The recipe argument takes either a report or an error text, and the text becomes the warning
  // word for word.
  EXPECT_EQ(failed.warnings, std::vector<std::string>{"recipe unavailable"});
  EXPECT_FALSE(failed.fully_optimized);

  // Recipe on but the Application lacks a property.
  auto half = compose_fast_server_mode_report(converted(capability(true, "native", "native"), "-Dgw.pm.boost=true"),
                                              std::nullopt, std::nullopt, kRoot, recipe(true, true), kNoInspection);
  // The mismatch warning comes last, so the check uses back() and does not depend on what stands
  // before it.
  EXPECT_EQ(half.warnings.back(),
            "Fast Server Mode project optimizations are enabled, but the Overview lightning Application properties "
            "are not both active.");
  EXPECT_EQ(half.status, "partial");
}

TEST(FastServerModeSummary, EnvironmentFindingsMarkTheCommonComponent) {
  // The record and the recipe are fully optimized throughout this test, so a lost
  // `fully_optimized` can only come from the environment.
  const auto effective = converted(capability(true, "native", "native"), kBothOn);

  // A resolution warning suppresses the inspection.
  auto warned = compose_fast_server_mode_report(effective, std::string("dev"), std::string("cannot resolve env"), kRoot,
                                                recipe(true, true), kNoInspection);
  // An environment name is given, yet the callback passed in would fail the test if it were
  // called, so a passing test shows that it was not.
  EXPECT_FALSE(warned.fully_optimized);
  // The recipe reported this component as active; the environment warning overrides both its
  // status and its active flag.
  EXPECT_EQ(warned.components[2].status, "warning");
  EXPECT_FALSE(warned.components[2].active);
  EXPECT_EQ(*warned.components[2].warning, "cannot resolve env");
  EXPECT_EQ(warned.warnings, std::vector<std::string>{"cannot resolve env"});

  // Findings of the inspection, with the trimmed environment name.
  std::string asked;
  // The callback writes the name it receives into `asked` by reference, so the trimming can be
  // checked once the composition has returned.
  EnvironmentOverrideInspection findings =
      [&](const std::filesystem::path& root,
          std::string_view environment) -> Result<std::vector<FastServerModeEnvironmentOverride>> {
    EXPECT_EQ(root, kRoot);
    asked = environment;
    return std::vector<FastServerModeEnvironmentOverride>{{"dev", "p", "v", "b", "first"},
                                                          {"dev", "q", "v", "b", "second"}};
  };
  auto found = compose_fast_server_mode_report(effective, std::string(" dev "), std::nullopt, kRoot, recipe(true, true),
                                               findings);
  EXPECT_EQ(asked, "dev");
  // Of each override only the last field reaches the record: the texts are joined with a space on
  // the component but stay separate entries in the list of warnings.
  EXPECT_EQ(*found.components[2].warning, "first second");
  EXPECT_EQ(found.warnings, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(found.status, "enabled_with_warnings");

  // A failed inspection names the environment and the error.
  EnvironmentOverrideInspection failing =
      [](const std::filesystem::path&, std::string_view) -> Result<std::vector<FastServerModeEnvironmentOverride>> {
    return VelmoraError::message("config.xml broken");
  };
  auto broken =
      compose_fast_server_mode_report(effective, std::string("dev"), std::nullopt, kRoot, recipe(true, true), failing);
  // A failed inspection is not treated like one without findings: it adds a warning and costs
  // `fully_optimized`, while the empty list in the next case keeps it.
  EXPECT_EQ(
      broken.warnings,
      std::vector<std::string>{
          "Fast Server Mode overrides for Application environment `dev` could not be inspected: config.xml broken"});
  EXPECT_FALSE(broken.fully_optimized);

  // No findings keep the record clean.
  EnvironmentOverrideInspection none = [](const std::filesystem::path&,
                                          std::string_view) -> Result<std::vector<FastServerModeEnvironmentOverride>> {
    return std::vector<FastServerModeEnvironmentOverride>{};
  };
  EXPECT_TRUE(
      compose_fast_server_mode_report(effective, std::string("dev"), std::nullopt, kRoot, recipe(true, true), none)
          .fully_optimized);
}

TEST(FastServerModeSummary, VerificationSkipReport) {
  // Pairs a converted record with the status and flag that its skip report must show.
  struct Case {
    IdeDiscoveryFastServerMode record;
    std::string status;
    bool enabled;
  };
  // Both properties are requested here, yet the absent jar decides the result. The helper sets a
  // jar path and knows only the capability statuses `managed` and `unsupported`, so both fields
  // are overwritten afterwards.
  auto no_jar = converted(capability(false, "unsupported_no_jar", "unsupported_no_jar"), kBothOn);
  no_jar.jar_path.reset();
  no_jar.capability_status = "unsupported_no_jar";
  // The cases with a jar vary request and support: requested and supported is active, supported
  // but not requested is `inactive_property_supported`, and requested with the status
  // `legacy_disabled` is plain `inactive`.
  const std::vector<Case> cases = {
      {no_jar, "inactive_no_jar", false},
      {converted(capability(true, "native", "managed"), kBothOn), "active_by_application_property", true},
      {converted(capability(true, "native", "native"), std::nullopt), "inactive_property_supported", false},
      {converted(capability(true, "native", "legacy_disabled"), kBothOn), "inactive", false},
  };
  for (const auto& c : cases) {
    auto report = productmodel_verification_skip_from_fast_server_mode(c.record);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.enabled, c.enabled) << c.status;
    // `dry_run` is expected in the active case too, so it says nothing about whether the skip is
    // in force.
    EXPECT_TRUE(report.dry_run);
    EXPECT_EQ(report.jar_path, c.record.jar_path);
  }
}

TEST(FastServerModeSummary, PerApplicationMap) {
  // The mixed case of the names tells the two possible orders apart: `Z` is 0x5A and `a` is 0x61,
  // so byte order puts `Zeta` first, while an order that ignores case would start with `alpha`.
  const std::map<std::string, std::optional<std::string>> vm = {{"alpha", kBothOn}, {"Zeta", std::nullopt}};
  auto modes = application_fast_server_modes(capability(true, "native", "native"), vm, {}, {}, kRoot,
                                             recipe(true, true), "alpha", kNoInspection);
  ASSERT_EQ(modes.by_application.size(), 2u);
  EXPECT_EQ(modes.by_application.begin()->first, "Zeta");  // byte order
  // The selected record must agree with its map entry in full, so readers of either one see the
  // same state.
  EXPECT_EQ(modes.selected, modes.by_application.at("alpha"));
  EXPECT_TRUE(modes.selected.fully_optimized);

  // A failed capability gives unavailable records; a selected Application outside the map gets
  // one built without VM parameters.
  auto unavailable =
      application_fast_server_modes(Result<jar::FastServerModeCapabilityReport>(VelmoraError::message("no reader")), vm,
                                    {}, {}, kRoot, std::string("no recipe"), "Other", kNoInspection);
  EXPECT_EQ(unavailable.by_application.at("alpha").status, "inspection_unavailable");
  EXPECT_TRUE(unavailable.by_application.at("alpha").boost_property_enabled);
  EXPECT_FALSE(unavailable.selected.boost_property_enabled);
  EXPECT_EQ(unavailable.selected.status, "inspection_unavailable");
}

TEST(FastServerModeSummary, StoredForm) {
  auto record = converted(capability(true, "native", "native"), kBothOn);
  // An unset path and empty lists are left out of the stored text. Reading has to restore the same
  // empty values, or the comparison with the original record below fails.
  record.jar_path.reset();
  record.components.clear();
  auto text = to_json(record).dump();
  EXPECT_EQ(text.find("jar_path"), std::string::npos);
  EXPECT_EQ(text.find("components"), std::string::npos);
  EXPECT_EQ(text.find("warnings"), std::string::npos);
  auto back = read_ide_discovery_fast_server_mode(json::parse(text).value());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, record);

  auto read = [](const std::string& t) { return read_ide_discovery_fast_server_mode(json::parse(t).value()); };
  // The fields come without braces so that each case can append its own. `message` is left out on
  // purpose for the missing field case, and `fully_optimized` so that the reader has to work it
  // out.
  const std::string base =
      R"("supported":true,"effective_enabled":true,"status":"enabled","capability_status":"native",)"
      R"("boost_status":"native","skip_validation_status":"native","boost_property_enabled":true,)"
      R"("skip_validation_property_enabled":true,"boost_effective_enabled":true,)"
      R"("skip_validation_effective_enabled":true)";
  // With no stored `fully_optimized`, the result depends on `components`: it is true here, where
  // the field is absent, and false in the next line, where it is present but empty. The unknown
  // field `future` is ignored.
  EXPECT_TRUE(read("{" + base + R"(,"message":"m","future":[1]})")->fully_optimized);
  EXPECT_FALSE(read("{" + base + R"(,"message":"m","components":[]})")->fully_optimized);
  EXPECT_FALSE(read("{" + base + R"(,"message":"m","project_recipe_enabled":false})")->project_recipe_enabled);
  auto missing = read("{" + base + "}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("missing field `message`"), std::string::npos);
  // The duplicate is rejected by the parser, before the record reader is involved. The `read`
  // lambda calls value() on the parsed result, so this case has to call the parser directly.
  auto twice = json::parse("{" + base + R"(,"message":"m","status":"x"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().text().find("duplicate field `status`"), std::string::npos);
}

}  // namespace
}  // namespace velmora::ide_discovery
