/*
 * Checks the definition of the "transfer" command group without parsing any command line. Each
 * test builds or fetches the command tree, finds the group in it and compares its subcommands with
 * a table of expected rows, in which every option is flattened to a short string. What those
 * strings leave out, such as environment fallbacks, aliases and help texts, is covered by separate
 * tests that walk all options. The row table is ordered, so moving a subcommand or an option
 * counts as a change.
 */
#include "cli/definition.hpp"

#include <stdexcept>
#include <string>

namespace velmora::cli {
namespace {

// Finds the group by name once and keeps a pointer into the static tree, so the returned reference
// stays valid for the rest of the run. The tree has to be declared before the pointer, whose
// initializer searches it.
const Command& transfer_group() {
  static const Command root = command_tree();
  static const Command* group = [] {
    for (const Command& c : root.subcommands)
      if (c.name == "transfer") return &c;
    return static_cast<const Command*>(nullptr);
  }();
  // Throwing makes the calling test fail with a clear message, where returning would dereference a
  // null pointer.
  if (group == nullptr) throw std::runtime_error("no transfer group in the tree");
  return *group;
}

// Names only the kinds that the rows below use. An option of another kind becomes "other", which
// matches no row and so fails the comparison.
std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::text: return "text";
    case ValueKind::path: return "path";
    case ValueKind::flag: return "flag";
    case ValueKind::u32: return "u32";
    case ValueKind::u64: return "u64";
    default: return "other";
  }
}

// One option as "id:kind:presence", presence being "req", "opt" or "=default".
std::string describe(const Option& o) {
  // The default value is part of the text, so poll_interval_secs reads
  // "poll_interval_secs:u64:=10". A list option becomes "list", which no row expects.
  std::string presence = o.presence == Presence::required    ? "req"
                         : o.presence == Presence::defaulted ? "=" + std::string(o.default_value)
                         : o.presence == Presence::optional  ? "opt"
                                                             : "list";
  return std::string(o.id) + ":" + std::string(kind_name(o.kind)) + ":" + presence;
}

// Puts a space between options and none at either end; the output is still empty only before the
// first one.
std::string describe(const Command& c) {
  std::string out;
  for (const Option& o : c.options) out += (out.empty() ? "" : " ") + describe(o);
  return out;
}

// Views are enough here because the rows are filled from string literals, which live as long as
// the program.
struct Row {
  std::string_view name, record, options;
};

// The seventeen subcommands in help order, each record's fields in order.
const Row rows[] = {
    {"init-device", "InitDevice", "state_dir:path:opt device_id:text:opt force:flag:opt"},
    {"sign-account-device-session", "SignAccountDeviceSession", "state_dir:path:opt"},
    {"sign-password-login-device", "SignPasswordLoginDevice", "state_dir:path:opt normalized_email:text:req"},
    {"sign-account-registration-device", "SignAccountRegistrationDevice",
     "state_dir:path:opt normalized_email:text:req display_name:text:req platform:text:req app_version:text:opt "
     "device_kind:text:opt"},
    {"sign-account-device-request", "SignAccountDeviceRequest",
     "state_dir:path:opt method:text:req path_and_query:text:req body_sha256:text:req"},
    {"request-signing-worker", "RequestSigningWorker", "state_dir:path:req parent_pid:u32:req"},
    {"begin-account-device-request-key-rotation", "BeginAccountDeviceRequestKeyRotation", "state_dir:path:opt"},
    {"sign-account-device-key-rotation", "SignAccountDeviceKeyRotation",
     "state_dir:path:opt method:text:req path_and_query:text:req body_sha256:text:req"},
    {"finish-account-device-request-key-rotation", "FinishAccountDeviceRequestKeyRotation",
     "state_dir:path:opt device_id:text:req request_signing_public_key:text:req"},
    {"sign-telegram-device-request", "SignTelegramDeviceRequest",
     "state_dir:path:opt method:text:req path_and_query:text:req body_sha256:text:req"},
    {"register", "Register", "state_dir:path:opt server_url:text:opt registration_token:text:opt"},
    {"trust-device", "TrustDevice",
     "state_dir:path:opt server_url:text:opt device_id:text:req pairing_code:text:req label:text:opt"},
    {"send-project", "SendProject",
     "state_dir:path:opt server_url:text:opt recipient_device_id:text:req project_root:path:opt "
     "expected_recipient_fingerprint:text:opt"},
    {"receive-once", "ReceiveOnce",
     "state_dir:path:opt server_url:text:opt destination_root:path:req expected_sender_device_id:text:opt"},
    {"listen", "Listen",
     "state_dir:path:opt server_url:text:opt destination_root:path:req poll_interval_secs:u64:=10 "
     "expected_sender_device_id:text:opt"},
    {"prepare-account-clone", "PrepareAccountClone",
     "state_dir:path:opt project_root:path:req target_encryption_public_key:text:req clone_request_id:text:req "
     "source_account_device_id:text:req target_account_device_id:text:req source_ide_instance_id:text:req "
     "project_name:text:opt attempt_database_transfer:flag:opt progress_json:flag:opt cancel_file:path:opt "
     "legacy_clone_v1:flag:opt"},
    {"apply-account-clone", "ApplyAccountClone",
     "state_dir:path:opt payload_json_path:path:req ciphertext_file_path:path:opt destination_root:path:req "
     "clone_request_id:text:req source_account_device_id:text:req target_account_device_id:text:req "
     "expected_source_signing_public_key:text:req expected_source_transfer_fingerprint:text:req "
     "expected_target_transfer_fingerprint:text:opt import_database_as:text:opt skip_database_import:flag:opt "
     "progress_json:flag:opt cancel_file:path:opt"},
};

TEST(TransferTable, GroupIsTheLastTopLevelCommandWithNothingOfItsOwn) {
  const Command root = command_tree();
  ASSERT_FALSE(root.subcommands.empty());
  // Taken by position and not by name, so adding a top-level command after this group fails the
  // test.
  const Command& group = root.subcommands.back();
  EXPECT_EQ(group.name, "transfer");
  EXPECT_EQ(group.record, "Transfer");
  EXPECT_TRUE(group.about.empty());
  EXPECT_FALSE(group.hidden);
  EXPECT_TRUE(group.options.empty());
  EXPECT_TRUE(group.relations.empty());
  EXPECT_FALSE(group.positional);
}

TEST(TransferTable, SubcommandsRecordsAndFieldsInOrder) {
  const Command& group = transfer_group();
  // Stops on a different count, because the loop uses one index for both sequences and would run
  // past the end of a shorter group.
  ASSERT_EQ(group.subcommands.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Command& c = group.subcommands[i];
    SCOPED_TRACE(std::string(rows[i].name));
    EXPECT_EQ(c.name, rows[i].name);
    EXPECT_EQ(c.record, rows[i].record);
    // Compares ids, kinds, presence, defaults and their order in one go; the printed strings then
    // show which option differs.
    EXPECT_EQ(describe(c), rows[i].options);
  }
}

TEST(TransferTable, CommonRulesHoldForEveryOption) {
  for (const Command& c : transfer_group().subcommands) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_FALSE(c.hidden);
    EXPECT_TRUE(c.relations.empty());
    EXPECT_FALSE(c.positional);
    EXPECT_TRUE(c.subcommands.empty());
    // Exactly one subcommand has a description. The two-way comparison fails if that one loses its
    // text or if another gains one.
    EXPECT_EQ(c.about.empty(), c.name != "request-signing-worker");
    // front() on the next line needs at least one option, so an empty list has to stop the test
    // here.
    ASSERT_FALSE(c.options.empty());
    EXPECT_EQ(c.options.front().id, "state_dir");
    for (const Option& o : c.options) {
      SCOPED_TRACE(std::string(o.id));
      // Long name and value name both come from the id.
      EXPECT_TRUE(o.long_name.empty());
      EXPECT_TRUE(o.value_name.empty());
      EXPECT_TRUE(o.help.empty());
      EXPECT_FALSE(o.hidden);
      EXPECT_FALSE(o.global);
      EXPECT_TRUE(o.choices.empty());
      // Only ciphertext_file_path may have an alias, and it must have one; the spelling is checked
      // in the next test.
      EXPECT_EQ(o.aliases.empty(), o.id != "ciphertext_file_path");
      if (o.kind == ValueKind::flag) {
        EXPECT_TRUE(o.default_value.empty());
      }
    }
  }
}

// Sorts every option into one of three cases: the server URL, the registration token, or no
// environment variable at all.
TEST(TransferTable, EnvironmentFallbacksAndTheHiddenAlias) {
  int server_urls = 0;
  for (const Command& c : transfer_group().subcommands) {
    for (const Option& o : c.options) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(o.id));
      if (o.id == "server_url") {
        ++server_urls;
        EXPECT_EQ(o.env, "VELMORA_TRANSFER_SERVER_URL");
        // Help may show the URL's current value, unlike the token's below.
        EXPECT_TRUE(o.show_env_value);
      } else if (o.id == "registration_token") {
        // The token option belongs to one subcommand; finding it on another fails here.
        EXPECT_EQ(c.name, "register");
        EXPECT_EQ(o.env, "VELMORA_TRANSFER_REGISTRATION_TOKEN");
        EXPECT_FALSE(o.show_env_value) << "a token never appears in help";
      } else {
        // A variable attached to any other option fails, so a new fallback has to be added to this
        // test on purpose.
        EXPECT_TRUE(o.env.empty());
      }
      if (o.id == "ciphertext_file_path") {
        EXPECT_EQ(o.aliases, std::vector<std::string_view>{"ciphertext-file"});
      }
    }
  }
  // Register, trust-device, send-project, receive-once and listen take the URL. The count catches
  // a subcommand that lost the option, which the checks inside the loop would simply not visit.
  EXPECT_EQ(server_urls, 5);
}

}  // namespace
}  // namespace velmora::cli
