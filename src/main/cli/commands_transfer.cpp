#include "cli/definition.hpp"

namespace velmora::cli {

namespace {

// Every transfer subcommand takes its state directory first; it is required only where a
// long-running worker must not fall back to the default directory.
Option state_dir(Presence presence = Presence::optional) {
  return Option{.id = "state_dir", .kind = ValueKind::path, .presence = presence};
}

Option text(std::string_view id, Presence presence = Presence::optional) {
  return Option{.id = id, .kind = ValueKind::text, .presence = presence};
}

Option path(std::string_view id, Presence presence = Presence::optional) {
  return Option{.id = id, .kind = ValueKind::path, .presence = presence};
}

Option flag(std::string_view id) { return Option{.id = id, .kind = ValueKind::flag}; }

// The relay's address; its current value from the environment is shown in help, it is no secret.
Option server_url() {
  return Option{.id = "server_url",
                .kind = ValueKind::text,
                .env = "VELMORA_TRANSFER_SERVER_URL",
                .show_env_value = true};
}

// One signed HTTP request: method, path with query and the SHA-256 of its body.
std::vector<Option> request_signing_options() {
  return {state_dir(), text("method", Presence::required), text("path_and_query", Presence::required),
          text("body_sha256", Presence::required)};
}

}  // namespace

std::vector<Command> transfer_commands() {
  const Presence required = Presence::required;
  std::vector<Command> subcommands = {
      Command{.name = "init-device",
              .record = "InitDevice",
              .options = {state_dir(), text("device_id"), flag("force")}},
      Command{.name = "sign-account-device-session", .record = "SignAccountDeviceSession", .options = {state_dir()}},
      Command{.name = "sign-password-login-device",
              .record = "SignPasswordLoginDevice",
              .options = {state_dir(), text("normalized_email", required)}},
      Command{.name = "sign-account-registration-device",
              .record = "SignAccountRegistrationDevice",
              .options = {state_dir(), text("normalized_email", required), text("display_name", required),
                          text("platform", required), text("app_version"), text("device_kind")}},
      Command{.name = "sign-account-device-request",
              .record = "SignAccountDeviceRequest",
              .options = request_signing_options()},
      Command{.name = "request-signing-worker",
              .record = "RequestSigningWorker",
              .about = "Bounded local pipe protocol for ordinary account/Telegram proofs only",
              .options = {state_dir(required),
                          Option{.id = "parent_pid", .kind = ValueKind::u32, .presence = required}}},
      Command{.name = "begin-account-device-request-key-rotation",
              .record = "BeginAccountDeviceRequestKeyRotation",
              .options = {state_dir()}},
      Command{.name = "sign-account-device-key-rotation",
              .record = "SignAccountDeviceKeyRotation",
              .options = request_signing_options()},
      Command{.name = "finish-account-device-request-key-rotation",
              .record = "FinishAccountDeviceRequestKeyRotation",
              .options = {state_dir(), text("device_id", required), text("request_signing_public_key", required)}},
      Command{.name = "sign-telegram-device-request",
              .record = "SignTelegramDeviceRequest",
              .options = request_signing_options()},
      Command{.name = "register",
              .record = "Register",
              .options = {state_dir(), server_url(),
                          Option{.id = "registration_token",
                                 .kind = ValueKind::text,
                                 .env = "VELMORA_TRANSFER_REGISTRATION_TOKEN"}}},
      Command{.name = "trust-device",
              .record = "TrustDevice",
              .options = {state_dir(), server_url(), text("device_id", required), text("pairing_code", required),
                          text("label")}},
      Command{.name = "send-project",
              .record = "SendProject",
              .options = {state_dir(), server_url(), text("recipient_device_id", required), path("project_root"),
                          text("expected_recipient_fingerprint")}},
      Command{.name = "receive-once",
              .record = "ReceiveOnce",
              .options = {state_dir(), server_url(), path("destination_root", required),
                          text("expected_sender_device_id")}},
      Command{.name = "listen",
              .record = "Listen",
              .options = {state_dir(), server_url(), path("destination_root", required),
                          Option{.id = "poll_interval_secs",
                                 .kind = ValueKind::u64,
                                 .presence = Presence::defaulted,
                                 .default_value = "10"},
                          text("expected_sender_device_id")}},
      Command{.name = "prepare-account-clone",
              .record = "PrepareAccountClone",
              .options = {state_dir(), path("project_root", required), text("target_encryption_public_key", required),
                          text("clone_request_id", required), text("source_account_device_id", required),
                          text("target_account_device_id", required), text("source_ide_instance_id", required),
                          text("project_name"), flag("attempt_database_transfer"), flag("progress_json"),
                          path("cancel_file"), flag("legacy_clone_v1")}},
      Command{.name = "apply-account-clone",
              .record = "ApplyAccountClone",
              .options = {state_dir(), path("payload_json_path", required),
                          Option{.id = "ciphertext_file_path", .kind = ValueKind::path, .aliases = {"ciphertext-file"}},
                          path("destination_root", required), text("clone_request_id", required),
                          text("source_account_device_id", required), text("target_account_device_id", required),
                          text("expected_source_signing_public_key", required),
                          text("expected_source_transfer_fingerprint", required),
                          text("expected_target_transfer_fingerprint"), text("import_database_as"),
                          flag("skip_database_import"), flag("progress_json"), path("cancel_file")}},
  };
  // The group has no options and no about text of its own; it requires one subcommand.
  return {Command{.name = "transfer", .record = "Transfer", .subcommands = std::move(subcommands)}};
}

}  // namespace velmora::cli
