/*
 * Checks the merge of resource usage found through ps into a natively read process table. A usage
 * entry is accepted only when the ps row agrees with the native row on command, parent and start
 * time; otherwise the merge fails with an error and gives no output.
 */
#include "process_scan/macos_resources.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace velmora::process_scan;

// Pid 10 starts at 100,000 ms with a window of one second either way. Pid 11 has no start, parent
// or window.
ProcessObservation native_table() {
  ProcessObservation o;
  o.rows = {ProcessRow{10, 100'000, "java", "java -jar a.jar"}, ProcessRow{11, std::nullopt, "sh", "sh"}};
  o.parents = {{10, 1}};
  o.start_windows = {{10, StartWindow{99'000, 101'000}}};
  return o;
}

ProcessObservation ps_row(std::uint32_t pid, std::string command, StartWindow window) {
  ProcessObservation o;
  o.rows = {ProcessRow{pid, 0, "java", std::move(command)}};
  o.parents = {{pid, 1}};
  o.start_windows = {{pid, window}};
  return o;
}

TEST(ResourceMerge, AcceptsOnlyAgreeingRows) {
  const ProcessResourceUsage usage{4096u, 12u, 3u};
  std::map<std::uint32_t, ProcessResourceUsage> out;
  // The ps window opens at 101,000, exactly where the native one closes: touching windows still
  // agree.
  ASSERT_TRUE(macos_resources::merge_fallback(native_table(), ps_row(10, "java -jar a.jar", {101'000, 102'000}),
                                              {{10, usage}}, {10}, out));
  EXPECT_EQ(out.at(10), usage);

  struct Case {
    const char* name;
    std::function<void(ProcessObservation&, std::set<std::uint32_t>&, std::map<std::uint32_t, ProcessResourceUsage>&)>
        change;
  };
  const Case cases[] = {
      {"not requested", [](auto&, auto& requested, auto&) { requested.clear(); }},
      {"other command", [](auto& fb, auto&, auto&) { fb.rows[0].command = "java -jar b.jar"; }},
      {"other parent", [](auto& fb, auto&, auto&) { fb.parents[10] = 2; }},
      {"parent only in ps",
       [](auto& fb, auto&, auto&) {
         // Pid 11 is known natively but without a parent, so a parent given by ps alone cannot be
         // confirmed.
         fb.rows[0].pid = 11;
         fb.rows[0].command = "sh";
         fb.parents = {{11, 1}};
         fb.start_windows = {{11, {0, 1}}};
       }},
      {"start outside window",
       [](auto& fb, auto&, auto&) {
         // One millisecond past the native window's end at 101,000 is already a disagreement.
         fb.start_windows[10] = {101'001, 102'000};
       }},
      {"no usage", [](auto&, auto&, auto& usage) { usage.clear(); }},
  };
  for (const auto& c : cases) {
    auto fallback = ps_row(10, "java -jar a.jar", {101'000, 102'000});
    std::set<std::uint32_t> requested{10, 11};
    std::map<std::uint32_t, ProcessResourceUsage> usage_map{{10, usage}, {11, usage}};
    c.change(fallback, requested, usage_map);
    std::map<std::uint32_t, ProcessResourceUsage> output;
    auto merged = macos_resources::merge_fallback(native_table(), fallback, usage_map, requested, output);
    ASSERT_FALSE(merged) << c.name;
    EXPECT_EQ(merged.error().as<velmora::VelmoraError::Io>()->error.message,
              "incomplete native process resource observation")
        << c.name;
    // A refused merge must not leave part of its result behind.
    EXPECT_TRUE(output.empty()) << c.name;
  }
}

}  // namespace
