#include "cli/definition.hpp"
#include "cli/option_builders.hpp"

namespace velmora::cli {

namespace {

// Every transfer subcommand takes its state directory first; it is required only where a
// long-running worker must not fall back to the default directory.
Option transfer_state_dir(Presence presence = Presence::optional) { return path_option("state_dir", presence); }

// The relay's address; its current value from the environment is shown in help, it is no secret.
Option server_url() {
  return Option{
      .id = "server_url", .kind = ValueKind::text, .env = "VELMORA_TRANSFER_SERVER_URL", .show_env_value = true};
}

// One signed HTTP request: method, path with query and the SHA-256 of its body.
std::vector<Option> request_signing_options() {
  return {transfer_state_dir(), text_option("method", Presence::required),
          text_option("path_and_query", Presence::required), text_option("body_sha256", Presence::required)};
}

}  // namespace

std::vector<Command> transfer_commands() {
  const Presence required = Presence::required;
  std::vector<Command> subcommands = {
      Command{.name = "init-device",
              .record = "InitDevice",
              .options = {transfer_state_dir(), text_option("device_id", Presence::optional), flag_option("force")}},
      Command{.name = "sign-account-device-session",
              .record = "SignAccountDeviceSession",
              .options = {transfer_state_dir()}},
      Command{.name = "sign-password-login-device",
              .record = "SignPasswordLoginDevice",
              .options = {transfer_state_dir(), text_option("normalized_email", required)}},
      Command{
          .name = "sign-account-registration-device",
          .record = "SignAccountRegistrationDevice",
          .options = {transfer_state_dir(), text_option("normalized_email", required),
                      text_option("display_name", required), text_option("platform", required),
                      text_option("app_version", Presence::optional), text_option("device_kind", Presence::optional)}},
      Command{.name = "sign-account-device-request",
              .record = "SignAccountDeviceRequest",
              .options = request_signing_options()},
      Command{.name = "request-signing-worker",
              .record = "RequestSigningWorker",
              .about = "Bounded local pipe protocol for ordinary account/Telegram proofs only",
              .options = {transfer_state_dir(required),
                          Option{.id = "parent_pid", .kind = ValueKind::u32, .presence = required}}},
      Command{.name = "begin-account-device-request-key-rotation",
              .record = "BeginAccountDeviceRequestKeyRotation",
              .options = {transfer_state_dir()}},
      Command{.name = "sign-account-device-key-rotation",
              .record = "SignAccountDeviceKeyRotation",
              .options = request_signing_options()},
      Command{.name = "finish-account-device-request-key-rotation",
              .record = "FinishAccountDeviceRequestKeyRotation",
              .options = {transfer_state_dir(), text_option("device_id", required),
                          text_option("request_signing_public_key", required)}},
      Command{.name = "sign-telegram-device-request",
              .record = "SignTelegramDeviceRequest",
              .options = request_signing_options()},
      Command{.name = "register",
              .record = "Register",
              .options = {transfer_state_dir(), server_url(),
                          Option{.id = "registration_token",
                                 .kind = ValueKind::text,
                                 .env = "VELMORA_TRANSFER_REGISTRATION_TOKEN"}}},
      Command{.name = "trust-device",
              .record = "TrustDevice",
              .options = {transfer_state_dir(), server_url(), text_option("device_id", required),
                          text_option("pairing_code", required), text_option("label", Presence::optional)}},
      Command{.name = "send-project",
              .record = "SendProject",
              .options = {transfer_state_dir(), server_url(), text_option("recipient_device_id", required),
                          path_option("project_root", Presence::optional),
                          text_option("expected_recipient_fingerprint", Presence::optional)}},
      Command{.name = "receive-once",
              .record = "ReceiveOnce",
              .options = {transfer_state_dir(), server_url(), path_option("destination_root", required),
                          text_option("expected_sender_device_id", Presence::optional)}},
      Command{.name = "listen",
              .record = "Listen",
              .options = {transfer_state_dir(), server_url(), path_option("destination_root", required),
                          Option{.id = "poll_interval_secs",
                                 .kind = ValueKind::u64,
                                 .presence = Presence::defaulted,
                                 .default_value = "10"},
                          text_option("expected_sender_device_id", Presence::optional)}},
      Command{
          .name = "prepare-account-clone",
          .record = "PrepareAccountClone",
          .options = {transfer_state_dir(), path_option("project_root", required),
                      text_option("target_encryption_public_key", required), text_option("clone_request_id", required),
                      text_option("source_account_device_id", required),
                      text_option("target_account_device_id", required),
                      text_option("source_ide_instance_id", required), text_option("project_name", Presence::optional),
                      flag_option("attempt_database_transfer"), flag_option("progress_json"),
                      path_option("cancel_file", Presence::optional), flag_option("legacy_clone_v1")}},
      Command{.name = "apply-account-clone",
              .record = "ApplyAccountClone",
              .options = {transfer_state_dir(), path_option("payload_json_path", required),
                          Option{.id = "ciphertext_file_path", .kind = ValueKind::path, .aliases = {"ciphertext-file"}},
                          path_option("destination_root", required), text_option("clone_request_id", required),
                          text_option("source_account_device_id", required),
                          text_option("target_account_device_id", required),
                          text_option("expected_source_signing_public_key", required),
                          text_option("expected_source_transfer_fingerprint", required),
                          text_option("expected_target_transfer_fingerprint", Presence::optional),
                          text_option("import_database_as", Presence::optional), flag_option("skip_database_import"),
                          flag_option("progress_json"), path_option("cancel_file", Presence::optional)}},
  };
  // The group has no options of its own; it requires one subcommand.
  return {Command{.name = "transfer",
                  .record = "Transfer",
                  .about = "The device transfer and device identity subcommands",
                  .subcommands = std::move(subcommands)}};
}

}  // namespace velmora::cli
