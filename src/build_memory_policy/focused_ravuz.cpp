/*
 * Builds the memory plan of a focused RAvuz run from a single bound read of `gradle.properties`.
 * The Gradle daemon heap comes from the parsed JVM arguments, the test fork heap from one of two
 * project properties, and the client heap is a constant; with native overhead they make up the
 * claim. The resolver rejects competing `memory` settings first, then selects and decodes the fork
 * heap, and checks host capacity if asked. Revalidating the bound files comes last, so a plan is
 * returned only if its inputs still stand.
 */
#include "build_memory_policy/focused_ravuz.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "build_memory_policy/bound_configuration.hpp"
#include "build_memory_policy/heap_settings.hpp"
#include "build_memory_policy/java_properties.hpp"
#include "build_memory_policy/jvm_arguments.hpp"
#include "build_memory_policy/jvm_memory_size.hpp"
#include "jvm_memory_size/jvm_memory_size.hpp"
#include "paths/display.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::build_memory_policy {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPreferred = "custDistRunSuiteMaxHeapSize";
constexpr std::string_view kFallback = "custDistJavaExecMaxHeapSize";
// Decoded property keys are UTF-16, so matching uses these spellings and messages use the narrow
// ones above. Each pair must be changed together.
constexpr std::u16string_view kPreferredUnits = u"custDistRunSuiteMaxHeapSize";
constexpr std::u16string_view kFallbackUnits = u"custDistJavaExecMaxHeapSize";
constexpr std::u16string_view kSystemPropMemory = u"systemProp.memory";
// In MiB. It also takes part in the largest-heap maximum, so a claim's largest heap is never below
// 1024.
constexpr std::uint64_t kGradleClientHeap = 1024;

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

// The value is kept undecoded, and the line number goes with it so that a bad escape found later
// can still be reported at its place.
struct PropertyLine {
  std::uint64_t line = 0;
  std::string raw_value;
};

// Lists rather than single values, so that a repeated property is noticed instead of the last one
// winning as in Java's own loader.
struct HeapPropertyLines {
  std::vector<PropertyLine> preferred;
  std::vector<PropertyLine> fallback;
};

// The decoded key of each line that is neither blank nor a comment, with its raw value.
template <class Visit>
Status for_each_property_key(std::string_view text, const fs::path& path, Visit&& visit) {
  for (const JavaPropertiesLogicalLine& logical : java_properties_logical_lines(text)) {
    const std::string_view line = trim_properties_whitespace_start(logical.text);
    // Leading whitespace is already trimmed, so an indented comment is skipped as well.
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    const JavaPropertySplit split = split_java_property(line);
    // Keys are compared after decoding, so a key written with escapes matches too. A malformed key
    // fails the scan even when the property is unrelated, whereas values are passed on raw and are
    // not checked here.
    auto key = decode_java_property_fragment(split.key);
    if (!key) return invalid_gradle_property_line(path, "key", logical.line, key.error().text());
    TRY(visit(*key, split.value, logical.line));
  }
  return ok();
}

Status refuse_memory_system_property(std::string_view gradle_jvm_args, const fs::path& path) {
  const std::string label = fmt::format("org.gradle.jvmargs in `{}`", paths::display(path));
  for (const std::string& argument : TRY(split_jvm_arguments(gradle_jvm_args, label))) {
    if (argument.size() < 2 || !argument.starts_with("-D")) continue;
    // The name runs from after `-D` to the first `=`. For `-Dmemory=2g` the `=` is at index 8,
    // giving 6 characters, `memory`. For `-Dmemory` the search returns npos, and substr cuts the
    // huge length at the end of the string, giving the same name. `-Dmemory.x=1` yields `memory.x`
    // and is let through.
    const std::string_view name = std::string_view(argument).substr(2, argument.find('=', 2) - 2);
    if (name == "memory") {
      return fail(
          fmt::format("Zedorizid Gradle properties `{}` must not set the app-owned focused RAvuz `memory` system "
                      "property inside {}",
                      paths::display(path), "org.gradle.jvmargs"));
    }
  }
  return ok();
}

// The preferred property decides alone when it is present, so a duplicated fallback is then not an
// error. Two preferred lines are refused even if their values agree. `property` is set only on
// success and views a constant, so it outlives the call.
Result<PropertyLine> select_heap_property(const HeapPropertyLines& lines, const fs::path& path,
                                          std::string_view& property) {
  if (lines.preferred.size() > 1) return duplicate_gradle_property(path, kPreferred);
  if (lines.preferred.size() == 1) {
    property = kPreferred;
    return lines.preferred.front();
  }
  if (lines.fallback.size() > 1) return duplicate_gradle_property(path, kFallback);
  if (lines.fallback.size() == 1) {
    property = kFallback;
    return lines.fallback.front();
  }
  return fail(fmt::format(
      "focused RAvuz requires `{}` in `{}`; `{}` is accepted only as a fallback when the preferred property is absent",
      kPreferred, paths::display(path), kFallback));
}

// All figures are MiB, and each of the three JVMs adds its own native overhead. With a fork of
// 4096 and a daemon of 2048, the largest heap is 4096 and the peak is 4096 + 2048 + 1024 = 7168
// plus the summed overhead.
Result<BuildMemoryWorkloadClaim> focused_ravuz_claim(std::uint64_t fork, std::uint64_t gradle) {
  constexpr std::string_view kLabel = "focused RAvuz workload claim";
  BuildMemoryWorkloadClaim claim;
  claim.test_fork_heap_mebibytes = fork;
  claim.gradle_daemon_heap_mebibytes = gradle;
  claim.gradle_client_heap_mebibytes = kGradleClientHeap;
  claim.native_overhead_mebibytes =
      TRY(checked_mebibyte_sum({jvm_native_overhead_mebibytes(gradle), jvm_native_overhead_mebibytes(fork),
                                jvm_native_overhead_mebibytes(kGradleClientHeap)},
                               kLabel));
  claim.largest_heap_mebibytes = std::max({fork, gradle, kGradleClientHeap});
  claim.predicted_peak_mebibytes =
      TRY(checked_mebibyte_sum({fork, gradle, kGradleClientHeap, claim.native_overhead_mebibytes}, kLabel));
  claim.workload_kind = BuildMemoryWorkloadKind::FocusedRAvuz;
  return claim;
}

}  // namespace

// Turns the raw value into whole MiB by undoing escapes, trimming, splitting off a unit suffix and
// rounding up. `line` appears only in decoding errors; the later ones name the property and the
// file.
Result<std::uint64_t> decode_focused_ravuz_heap_property(std::string_view raw_value, std::uint64_t line,
                                                         std::string_view property, const fs::path& path) {
  auto units = decode_java_property_fragment(raw_value);
  if (!units) return invalid_gradle_property_line(path, "value", line, units.error().text());
  auto decoded = java_property_text(*units);
  if (!decoded) return invalid_gradle_property_line(path, "value", line, decoded.error().text());
  const std::string label = fmt::format("{} in `{}`", property, paths::display(path));
  const auto not_positive = [&] {
    return fail(fmt::format("{} must be a positive integral Gradle memory amount", label));
  };
  const auto bad_syntax = [&] {
    return fail(fmt::format(
        "{} must be a positive integral Gradle memory amount in bytes or with one `k`, `m`, `g`, or `t` suffix",
        label));
  };

  std::string_view value = text::trim(*decoded);
  if (value.empty()) return not_positive();
  const std::optional<std::uint64_t> unit = jvm_memory_size::unit_multiplier(value.back());
  // Without a suffix the number counts bytes, so a bare `2048` means 2048 bytes and rounds up to 1
  // MiB before the range check.
  const std::uint64_t multiplier = unit.value_or(1);
  if (unit) value.remove_suffix(1);
  // Signs, fractions and inner spaces stop here: `2 g` leaves `2 ` once the suffix is removed,
  // which is not all digits.
  if (!text::is_ascii_digits(value)) return bad_syntax();
  const auto number = text::parse_decimal<std::uint64_t>(value);
  // The digits were checked above, so a parse failure here is reported as a number too large for
  // 64 bits.
  if (!number) return fail(fmt::format("{} exceeds unsigned 64-bit Gradle memory-size accounting", label));
  if (*number == 0) return not_positive();
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(*number, multiplier, &bytes)) {
    return fail(fmt::format("{} overflows byte accounting", label));
  }
  constexpr std::uint64_t kMib = 1024 * 1024;
  // Rounding up keeps the claim from understating the heap: 1048576 bytes give 1 MiB and 1048577
  // give 2. Adding the remainder test after the division avoids the overflow that adding to
  // `bytes` first could cause.
  const std::uint64_t mebibytes = bytes / kMib + (bytes % kMib != 0 ? 1 : 0);
  return validate_heap_range(mebibytes, label);
}

// Both limits are inclusive. With a peak of 9216, a reserve of 4096 and 16384 MiB of physical
// memory, 13312 is needed and the claim fits, provided its largest heap is within the ceiling.
Status require_focused_ravuz_claim_structurally_admissible(const BuildMemoryWorkloadClaim& claim,
                                                           std::uint64_t physical_memory_mebibytes,
                                                           std::uint64_t safe_host_ceiling_mebibytes,
                                                           std::uint64_t emergency_reserve_mebibytes) {
  if (claim.largest_heap_mebibytes > safe_host_ceiling_mebibytes) {
    return fail(fmt::format(
        "the largest focused RAvuz JVM heap of {} MiB exceeds the safe host ceiling of {} MiB derived from {} MiB of "
        "physical memory",
        claim.largest_heap_mebibytes, safe_host_ceiling_mebibytes, physical_memory_mebibytes));
  }
  std::uint64_t needed = 0;
  // A wrapped sum would be small and pass the comparison below, so overflow is refused.
  if (__builtin_add_overflow(claim.predicted_peak_mebibytes, emergency_reserve_mebibytes, &needed)) {
    return fail("focused RAvuz structural host-capacity accounting overflowed");
  }
  if (needed > physical_memory_mebibytes) {
    return fail(fmt::format(
        "the complete focused RAvuz claim of {} MiB cannot fit on a {} MiB host while preserving the {} MiB emergency "
        "reserve",
        claim.predicted_peak_mebibytes, physical_memory_mebibytes, emergency_reserve_mebibytes));
  }
  return ok();
}

Result<FocusedRavuzMemoryPlan> resolve_focused_ravuz_memory_plan_with_capacity_enforcement(const fs::path& project_root,
                                                                                           bool enforce_capacity,
                                                                                           const PlanSeams& seams) {
  return resolve_focused_ravuz_memory_plan_with_physical_memory_and_hook(project_root, enforce_capacity, seams);
}

Result<FocusedRavuzMemoryPlan> resolve_focused_ravuz_memory_plan_with_physical_memory_and_hook(
    const fs::path& project_root, bool enforce_capacity, const PlanSeams& seams) {
  const FocusedRavuzMemoryConfigurationEpoch epoch = TRY(FocusedRavuzMemoryConfigurationEpoch::bind(project_root));
  const fs::path& path = epoch.gradle_properties_path;
  // Binding accepts an absent file, but the fork heap has no default, so the absence becomes an
  // error here.
  if (!epoch.gradle_properties) {
    return fail(fmt::format("focused RAvuz requires `{}` in `{}` (or `{}` only when the preferred property is absent)",
                            kPreferred, paths::display(path), kFallback));
  }
  const std::string& text = epoch.gradle_properties->text;
  GradleJvmMemoryConfiguration gradle = TRY(parse_gradle_jvm_memory_configuration(text, path));
  TRY(refuse_memory_system_property(gradle.jvm_arguments, path));

  // A full pass of its own before the heap lines are collected, so a forbidden key is reported
  // ahead of a missing or duplicated heap property. It covers the property form of the setting;
  // the call above covers `-Dmemory` inside the JVM arguments.
  TRY(for_each_property_key(text, path, [&](const std::u16string& key, std::string_view, std::uint64_t) -> Status {
    if (key == kSystemPropMemory) {
      return fail(fmt::format(
          "Zedorizid Gradle properties `{}` must not define `systemProp.memory`; focused RAvuz heap is bound from its "
          "project memory property by Velmora",
          paths::display(path)));
    }
    return ok();
  }));
  HeapPropertyLines lines;
  TRY(for_each_property_key(text, path,
                            [&](const std::u16string& key, std::string_view raw, std::uint64_t line) -> Status {
                              // The raw view is handed over for the length of the call, so it is
                              // copied to outlive the scan.
                              if (key == kPreferredUnits) lines.preferred.push_back({line, std::string(raw)});
                              if (key == kFallbackUnits) lines.fallback.push_back({line, std::string(raw)});
                              return ok();
                            }));
  std::string_view property;
  const PropertyLine selected = TRY(select_heap_property(lines, path, property));
  const std::uint64_t fork = TRY(decode_focused_ravuz_heap_property(selected.raw_value, selected.line, property, path));
  TRY(validate_heap_range(fork, "focused RAvuz fork JVM maximum heap"));
  TRY(validate_heap_range(gradle.max_heap_mebibytes, "focused RAvuz Gradle JVM maximum heap"));

  FocusedRavuzMemoryPlan plan;
  plan.workload_claim = TRY(focused_ravuz_claim(fork, gradle.max_heap_mebibytes));
  // Moves the string out, so `gradle.jvm_arguments` must not be read below this line.
  plan.gradle_jvm_args = std::move(gradle.jvm_arguments);
  // Without enforcement the host is not read and the plan's physical memory and ceiling are left
  // unassigned.
  if (enforce_capacity) {
    const HostCapacity host = TRY(read_host_capacity(seams));
    plan.physical_memory_mebibytes = host.physical_memory_mebibytes;
    plan.safe_host_ceiling_mebibytes = host.safe_host_ceiling_mebibytes;
    TRY(require_focused_ravuz_claim_structurally_admissible(plan.workload_claim, host.physical_memory_mebibytes,
                                                            host.safe_host_ceiling_mebibytes,
                                                            host.burst_reserve_mebibytes));
  }
  // The hook runs once the plan is complete and before the files are checked again, so a change it
  // makes to them is detected by the next step.
  if (seams.before_revalidate) seams.before_revalidate();
  // Must stay after the last use of the bound text. On failure the finished plan is discarded and
  // the error returned.
  TRY(epoch.revalidate());
  return plan;
}

}  // namespace velmora::build_memory_policy
