/*
 * Checks the durable broker fence, the record of which processes, socket and directories a broker
 * owns. One half validates a fence against a project root and expects the exact error text of the
 * first broken rule; the other half encodes it to JSON and reads it back. Both start from
 * valid_fence, a minimal fence in the stopping phase, and make_ready adds what an active phase
 * needs. If either helper stops being valid, the table rows would report the wrong rule.
 */
#include "jps_state/broker_fence.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Builds a fence that passes validation when root is an existing canonical path. Controller,
// builder, session and request fields stay unset, which the stopping phase allows.
DurableBrokerFence valid_fence(const fs::path& root) {
  DurableBrokerFence fence;
  fence.project_root = root;
  fence.application_name = "App";
  fence.product_build = "IU-241.1";
  fence.capability_id = "zedorizid-jps-terminal-abi-v1";
  fence.jdk_version = "17.0.9";
  // Uppercase hexadecimal digits are accepted, and the length matters: a row below shows that 63
  // characters fail.
  fence.generation_fingerprint = std::string(64, 'A');
  fence.ide_home = "/ide";
  fence.java_executable = "/ide/jbr/bin/java";
  // Device 0 is valid, while an inode of 0 is refused.
  fence.broker_socket = {"/tmp/vljps-0/x.sock", 0, 7};
  fence.broker = {100, "boot:1"};
  fence.phase = DurableBrokerPhase::Stopping;
  fence.compile_server = {root / ".idea/settings/system/compile-server", 1, 2};
  // Device and inode must be given together or not at all; here both are absent.
  fence.output_roots = {{root / "out", std::nullopt, std::nullopt}};
  return fence;
}

// Fills everything the ready phase requires. The pids differ from the broker's 100 and from each
// other because a repeated pid is refused.
void make_ready(DurableBrokerFence& fence) {
  fence.phase = DurableBrokerPhase::Ready;
  fence.request_kind = "application_make";
  fence.scope_parameter_fingerprint = std::string(64, 'b');
  fence.request_fingerprint = std::string(64, 'c');
  fence.controller = DurableProcessIdentity{101, "boot:2"};
  fence.builder = DurableProcessIdentity{102, "boot:3"};
  fence.session_id = "0123abcd-0123-4abc-8def-0123456789ab";
}

TEST(HeadlessJpsBrokerFence, ValidationRulesInOrder) {
  testing::TempDir dir;
  // The fence must hold the resolved path, since the temporary directory may itself lie behind a
  // symbolic link. The validator resolves its root argument, so passing the link made below still
  // matches.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory_symlink(root, dir / "via");
  ASSERT_TRUE(validate_durable_broker_fence(valid_fence(root), dir / "via"));
  DurableBrokerFence ready = valid_fence(root);
  make_ready(ready);
  ASSERT_TRUE(validate_durable_broker_fence(ready, root));

  using Edit = std::function<void(DurableBrokerFence&)>;
  // Each row breaks one rule of the valid fence. Where an edit breaks two, the text shows which
  // comes first: 65 copies of one output root are reported for their number, not as duplicates.
  const struct {
    Edit edit;
    std::string text;
  } rows[] = {
      {[](auto& f) { f.schema_version = "headless_jps_broker_fence.v3"; },
       "durable broker fence schema is unsupported"},
      {[](auto& f) { f.project_root = "/elsewhere"; }, "durable broker fence project identity does not match"},
      {[](auto& f) { f.application_name = " \t"; }, "durable broker fence launch identity is malformed"},
      {[](auto& f) { f.application_name = "A\xc2\x85"; }, "durable broker fence launch identity is malformed"},
      {[](auto& f) { f.jdk_version = std::string(65, '1'); }, "durable broker fence launch identity is malformed"},
      {[](auto& f) { f.generation_fingerprint = std::string(63, 'a'); },
       "durable broker fence launch identity is malformed"},
      {[](auto& f) { f.broker_socket.inode = 0; }, "durable broker fence socket identity is malformed"},
      {[](auto& f) { f.broker_socket.path = "/tmp/../x.sock"; }, "durable broker fence socket identity is malformed"},
      {[](auto& f) { f.request_kind = "application_make"; }, "durable broker fence request identity is malformed"},
      {[](auto& f) { f.request_write_state = JpsRequestWriteState::AttemptedUncertain; },
       "durable broker fence attempted-request identity is incomplete"},
      {[](auto& f) {
         // The fence must be complete first, otherwise the missing child identity could be
         // reported in place of the missing write attempt.
         make_ready(f);
         f.phase = DurableBrokerPhase::Building;
       },
       "durable broker fence building phase has no request-write attempt"},
      {[](auto& f) {
         // The opposite case: a ready phase must not carry a write attempt.
         make_ready(f);
         f.request_write_state = JpsRequestWriteState::AttemptedUncertain;
       },
       "durable broker fence inactive build phase retains a request-write attempt"},
      {[](auto& f) {
         // The longest accepted instance id has 256 characters, as the check after the table
         // shows, so 257 is the first length refused.
         f.builder = DurableProcessIdentity{5, std::string(257, 'i')};
       },
       "durable BuildMain process identity is malformed"},
      {[](auto& f) {
         // Pid 100 is already the broker's; the differing instance id does not excuse the
         // repetition.
         f.controller = DurableProcessIdentity{100, "x"};
       },
       "durable broker fence repeats a process PID"},
      {[](auto& f) { f.session_id = "nope"; }, "durable broker fence session identity is malformed"},
      {[](auto& f) { f.output_roots.clear(); }, "durable broker fence output ownership is incomplete"},
      {[](auto& f) { f.output_roots.resize(65, f.output_roots[0]); },
       "durable broker fence output ownership is incomplete"},
      {[](auto& f) { f.compile_server.inode.reset(); }, "durable broker fence compile-server ownership is invalid"},
      {[](auto& f) { f.output_roots.push_back(f.output_roots[0]); },
       "durable broker fence output ownership is malformed"},
      {[](auto& f) { f.output_roots[0].device = 3; }, "durable broker fence output ownership is malformed"},
      {[](auto& f) { f.output_roots[0].path = "/outside"; }, "durable broker fence output ownership is malformed"},
      {[](auto& f) {
         // Optional in the stopping phase, the controller becomes mandatory once the phase is
         // ready.
         make_ready(f);
         f.controller.reset();
       },
       "durable broker fence ready/building child identity is incomplete"},
  };
  for (const auto& row : rows) {
    DurableBrokerFence fence = valid_fence(root);
    row.edit(fence);
    const auto got = validate_durable_broker_fence(fence, root);
    ASSERT_FALSE(got) << row.text;
    EXPECT_EQ(got.error().text(), row.text);
  }
  DurableBrokerFence pending = ready;
  pending.phase = DurableBrokerPhase::RecoveryPending;
  // Recovery may keep a record of a delivered request, which the ready phase may not.
  pending.request_write_state = JpsRequestWriteState::ConfirmedDelivered;
  EXPECT_TRUE(validate_durable_broker_fence(pending, root));
  EXPECT_TRUE(validate_durable_process_identity({1, std::string(256, 'i')}, "BuildMain"));
  // An unresolvable root fails before any comparison. Only the start of the message is checked,
  // because the temporary path changes from run to run.
  EXPECT_TRUE(validate_durable_broker_fence(valid_fence(root), root / "missing")
                  .error()
                  .text()
                  .starts_with("cannot resolve fence project root `"));
}

TEST(HeadlessJpsBrokerFence, JsonFormRoundTripsAndReadsLeniently) {
  // The root /p need not exist, since this test never validates the fence.
  DurableBrokerFence fence = valid_fence("/p");
  make_ready(fence);
  const auto text = encode_durable_broker_fence(fence);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_TRUE(text->starts_with(R"({"schema_version":"headless_jps_broker_fence.v4","project_root":"/p",)"
                                R"("application_name":"App","block_build_on_low_memory":false,)"));
  EXPECT_NE(text->find(R"("broker_socket":{"path":"/tmp/vljps-0/x.sock","device":0,"inode":7},)"
                       R"("broker":{"pid":100,"process_instance_id":"boot:1"},)"),
            std::string::npos);
  EXPECT_NE(text->find(R"("output_roots":[{"path":"/p/out","device":null,"inode":null}]})"), std::string::npos);
  // A trailing newline is accepted, but other text after the object is refused, as a later check
  // shows.
  const auto back = decode_durable_broker_fence(*text + "\n");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, fence);

  std::string lenient = *text;
  // The counts are the exact lengths of the fragments cut out, commas included, so the JSON stays
  // well formed. An unknown key takes the place of the switch.
  lenient.replace(lenient.find(R"("block_build_on_low_memory":false,)"), 34, R"("later":{"x":[1]},)");
  lenient.replace(lenient.find(R"("controller":{"pid":101,"process_instance_id":"boot:2"},)"), 56, "");
  const auto read = decode_durable_broker_fence(lenient);
  ASSERT_TRUE(read) << read.error().text();
  // An absent controller reads as unset and an absent switch as false.
  EXPECT_FALSE(read->controller);
  EXPECT_FALSE(read->block_build_on_low_memory);

  // Absent and null differ for the switch: leaving it out is allowed, but an explicit null is
  // refused. The 33 characters replaced stop before the comma.
  std::string null_switch = *text;
  null_switch.replace(null_switch.find(R"("block_build_on_low_memory":false)"), 33,
                      R"("block_build_on_low_memory":null)");
  EXPECT_FALSE(decode_durable_broker_fence(null_switch));
  std::string no_phase = *text;
  // The phase has no default, so a fence without it cannot be read.
  no_phase.replace(no_phase.find(R"("phase":"ready",)"), 16, "");
  EXPECT_NE(decode_durable_broker_fence(no_phase).error().text().find("missing field `phase`"), std::string::npos);
  EXPECT_FALSE(decode_durable_broker_fence(*text + "x"));
  EXPECT_EQ(diagnostic_name(DurableBrokerPhase::RecoveryPending), "RecoveryPending");
}

}  // namespace
}  // namespace velmora::headless_jps
