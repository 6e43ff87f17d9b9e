/*
 * Checks how a prepared Studio process is tied to the compile server it started, using real child
 * processes in place of Studio and the builders. Each probe gets a project root, a Studio pid with
 * its instance id, and an observation source limited to the pids a test names, so a process is
 * judged present by what that source reports. Finding no builder is a success with an empty
 * binding. Conflicting projects, several builders, a builder outside the Studio or a wrong
 * identity are errors with an exact text.
 */
#include "jps_ownership/jps_compiler_binding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "process_scan/instance_id.hpp"
#include "process_scan/jps_inspection.hpp"
#include "process_scan/jps_processes.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"

namespace velmora::headless_jps {

using process_scan::current_process_instance_id;
using process_scan::kEngineJpsControllerClass;
using process_scan::opaque_process_instance_id;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Converts the signed pid_t to the unsigned 32-bit form that probes, owners and messages use. The
// pids passed here belong to started children, so they are positive and keep their value.
std::uint32_t u32(pid_t pid) { return static_cast<std::uint32_t>(pid); }

class NativeStudioJpsCompilerBindingTest : public ::testing::Test {
 protected:
  // Must stay declared before the two roots: members are initialised in declaration order, and
  // both roots are created through this object.
  testing::FakeStudio studio;
  fs::path root = studio.project("pc");
  fs::path other = studio.project("bc");

  // The project's native Studio running these children.
  std::unique_ptr<testing::ReportingChild> start_studio(const std::vector<std::vector<std::string>>& children) {
    std::vector<std::string> env;
    if (!children.empty()) env.push_back(testing::fake_spawn_env(children));
    // The count is the number of processes to wait for: the Studio itself plus its children. With
    // two children it is 3, and reported_pid(1) and reported_pid(2) then give the children in list
    // order.
    return std::make_unique<testing::ReportingChild>(std::vector<std::string>{studio.idea().string(), root.string()},
                                                     env, 1 + children.size());
  }

  Result<NativeStudioJpsCompilerProbe> probe_for(const testing::ReportingChild& native, std::vector<pid_t> pids,
                                                 std::optional<std::string> instance = std::nullopt) {
    // The Studio's own pid is added here because the probe refuses a Studio that its observation
    // doesn't contain. Callers therefore list the other processes alone.
    pids.push_back(native.pid());
    // A test can pass an id of its own to provoke a refusal. Otherwise the id is read from the
    // running Studio, so it matches the process the probe will find.
    const std::string id = instance.value_or(current_process_instance_id(native.pid()).value_or(""));
    return probe_exact_native_studio_jps_compiler_binding(root, u32(native.pid()), id, studio.probe(),
                                                          testing::own_observation(pids));
  }
};

TEST_F(NativeStudioJpsCompilerBindingTest, BindsTheOneCompileServerTheStudioStarted) {
  const auto bare = start_studio({});
  const auto none = probe_for(*bare, {});
  ASSERT_TRUE(none) << none.error().text();
  // A Studio that has started no compile server is a valid answer, not a failure: the result
  // equals a default probe, without a binding.
  EXPECT_EQ(*none, NativeStudioJpsCompilerProbe{});

  // No project property: ownership follows from the ancestry. The engine's own controller is
  // never Studio's compiler.
  const auto native = start_studio({testing::jps_builder_argv(studio.java(), {"-Xmx2g", "-XX:MaxHeapSize=2048m"}),
                                    {studio.java().string(), "-cp", "x.jar", std::string(kEngineJpsControllerClass)}});
  const pid_t builder = native->reported_pid(1);
  // The engine's controller is put into the observation on purpose. The single binding then shows
  // that it was seen and passed over, and that it doesn't count as a second builder.
  const auto bound = probe_for(*native, {builder, native->reported_pid(2)});
  ASSERT_TRUE(bound) << bound.error().text();
  ASSERT_TRUE(bound->binding);
  // The heap is reported in mebibytes: -Xmx2g is 2 * 1024 = 2048, and -XX:MaxHeapSize=2048m gives
  // the same number. As both flags agree, this row doesn't settle which would win.
  EXPECT_EQ(*bound->binding,
            (NativeStudioJpsCompilerBinding{u32(builder), *current_process_instance_id(builder), 2048}));

  // The project named by the builder itself agrees.
  const auto named =
      start_studio({testing::jps_builder_argv(studio.java(), {"-Dpreload.project.path=" + root.string()})});
  const auto named_bound = probe_for(*named, {named->reported_pid(1)});
  ASSERT_TRUE(named_bound) << named_bound.error().text();
  ASSERT_TRUE(named_bound->binding);
  EXPECT_EQ(named_bound->binding->pid, u32(named->reported_pid(1)));
  // Without a heap flag the limit stays empty; no default is put in its place.
  EXPECT_EQ(named_bound->binding->max_heap_mebibytes, std::nullopt);
}

TEST_F(NativeStudioJpsCompilerBindingTest, RefusesWhatItCannotProve) {
  const auto foreign =
      start_studio({testing::jps_builder_argv(studio.java(), {"-Dpreload.project.path=" + other.string()})});
  const auto two =
      start_studio({testing::jps_builder_argv(studio.java(), {}), testing::jps_builder_argv(studio.java(), {})});
  const auto alone = start_studio({});
  // Both strays are started by the test process, so neither descends from a Studio. They differ in
  // the project they name, which decides whether they block the binding.
  testing::ReportingChild stray(testing::jps_builder_argv(studio.java(), {"-Dpreload.project.path=" + root.string()}),
                                {});
  testing::ReportingChild stray_other(
      testing::jps_builder_argv(studio.java(), {"-Dpreload.project.path=" + other.string()}), {});

  struct Case {
    const char* name;
    Result<NativeStudioJpsCompilerProbe> outcome;
    std::string message;
  };
  // The probes run while this table is being built, so every child they look at must be started
  // above and stay alive until the table is complete.
  const Case cases[] = {
      {"a compile server of another project", probe_for(*foreign, {foreign->reported_pid(1)}),
       fmt::format("native Studio JPS binding is blocked because BuildMain PID {} has conflicting or ambiguous "
                   "canonical project ownership",
                   foreign->reported_pid(1))},
      {"two builders", probe_for(*two, {two->reported_pid(1), two->reported_pid(2)}),
       fmt::format("native Studio JPS binding is blocked because 2 native BuildMain processes belong to Studio PID {}",
                   two->pid())},
      {"a builder of the project outside the Studio", probe_for(*alone, {stray.pid(), stray_other.pid()}),
       fmt::format("native Studio JPS binding is blocked because exact-project BuildMain PID {} has no stable "
                   "ancestry to prepared Studio PID {}",
                   stray.pid(), alone->pid())},
      {"a malformed instance id", probe_for(*alone, {}, std::string(64, 'A')),
       "native Studio JPS binding requires one valid exact Studio process identity"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome) << c.name;
    EXPECT_EQ(c.outcome.error().text(), c.message) << c.name;
  }

  // A builder of another project outside the Studio is none of its business.
  const auto unaffected = probe_for(*alone, {stray_other.pid()});
  // The same stray_other was also present in the third row above, where the message named stray
  // instead. Observed without stray, it neither blocks the probe nor becomes a binding.
  ASSERT_TRUE(unaffected) << unaffected.error().text();
  EXPECT_FALSE(unaffected->binding);

  // The base directory exists but is not itself a project. Pid and instance id are those of the
  // live Studio, which leaves the root as the thing to refuse.
  const auto not_a_project = probe_exact_native_studio_jps_compiler_binding(
      studio.base(), u32(alone->pid()), current_process_instance_id(alone->pid()).value_or(""), studio.probe(),
      testing::own_observation({alone->pid()}));
  ASSERT_FALSE(not_a_project);
  EXPECT_EQ(not_a_project.error().text(),
            "native Studio JPS binding requires an exact existing Zedorizid project root");

  // The Studio is still running here; it counts as absent because the observation is empty.
  const auto absent = probe_exact_native_studio_jps_compiler_binding(
      root, u32(alone->pid()), current_process_instance_id(alone->pid()).value_or(""), studio.probe(),
      testing::own_observation({}));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(),
            fmt::format("native Studio JPS binding is blocked because prepared Studio PID {} is absent", alone->pid()));

  // The Studio of another project is not the owner.
  const auto wrong_project = probe_exact_native_studio_jps_compiler_binding(
      other, u32(alone->pid()), current_process_instance_id(alone->pid()).value_or(""), studio.probe(),
      testing::own_observation({alone->pid()}));
  ASSERT_FALSE(wrong_project);
  EXPECT_EQ(wrong_project.error().text(),
            fmt::format("native Studio JPS binding is blocked because PID {} is not the exact canonical-project "
                        "Studio owner",
                        alone->pid()));
}

TEST_F(NativeStudioJpsCompilerBindingTest, AnotherInstanceOnThePidFailsAfterFourPasses) {
  const auto native = start_studio({});
  // The id is built from the same pid with a different start identity, so the pid matches and the
  // instance alone is wrong.
  const std::string earlier = opaque_process_instance_id(u32(native->pid()), "linux:earlier-boot:1");
  int observations = 0;
  const auto own = testing::own_observation({native->pid()});
  const auto started = std::chrono::steady_clock::now();
  const auto outcome =
      probe_exact_native_studio_jps_compiler_binding(root, u32(native->pid()), earlier, studio.probe(), [&] {
        ++observations;
        return own();
      });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(),
            fmt::format("native Studio JPS binding is blocked because Studio PID {} names a different process instance",
                        native->pid()));
  EXPECT_EQ(observations, 8);  // four passes of two observations
  // Four passes leave three gaps, and 75 ms over three gaps is 25 ms each. The lower bound shows
  // that the passes are spaced by waits; there is no upper bound, as observing can be slow on a
  // loaded machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 75ms);
}

}  // namespace
}  // namespace velmora::headless_jps
