#include "cli/transfer_branches.hpp"

#include "cli/output.hpp"
#include "transfer/init_device.hpp"
#include "transfer/key_rotation.hpp"
#include "transfer/proofs.hpp"
#include "transfer/registration_claim.hpp"
#include "transfer/request_signing_worker.hpp"

namespace velmora::cli {
namespace {

std::optional<std::filesystem::path> state_dir_of(const Commands& command) {
  if (const auto* path = command.optional_path("state_dir")) return *path;
  return std::nullopt;
}

std::optional<std::string_view> optional_text(const Commands& command, std::string_view id) {
  if (const auto* text = command.optional_text(id)) return *text;
  return std::nullopt;
}

// A proof record: one compact JSON line whatever the pretty option says.
template <class Record>
Status print_record(Result<Record> record) {
  if (!record) return std::unexpected(std::move(record.error()));
  write_stdout(transfer::to_json(*record) + "\n");
  return ok();
}

}  // namespace

bool run_transfer_command(const Commands& transfer, Status& status) {
  const Commands& command = transfer.inner();
  const std::string_view name = command.name;
  const auto state_dir = state_dir_of(command);
  if (name == "init-device") {
    auto response = transfer::init_device(state_dir, optional_text(command, "device_id"), command.flag("force"));
    if (response) write_stdout(transfer::init_device_lines(*response));
    status = response ? ok() : Status(std::unexpected(std::move(response.error())));
  } else if (name == "sign-account-device-request") {
    status = print_record(transfer::sign_account_device_request(command.text("method"), command.text("path_and_query"),
                                                                command.text("body_sha256"), state_dir));
  } else if (name == "sign-telegram-device-request") {
    status = print_record(transfer::sign_telegram_device_request(
        command.text("method"), command.text("path_and_query"), command.text("body_sha256"), state_dir));
  } else if (name == "sign-account-device-key-rotation") {
    status = print_record(transfer::sign_account_device_key_rotation(
        command.text("method"), command.text("path_and_query"), command.text("body_sha256"), state_dir));
  } else if (name == "sign-account-device-session") {
    status = print_record(transfer::sign_account_device_session(state_dir));
  } else if (name == "sign-password-login-device") {
    status = print_record(transfer::sign_password_login_device(command.text("normalized_email"), state_dir));
  } else if (name == "sign-account-registration-device") {
    status = print_record(transfer::sign_account_registration_device(
        command.text("normalized_email"), command.text("display_name"), command.text("platform"), state_dir,
        optional_text(command, "app_version"), optional_text(command, "device_kind")));
  } else if (name == "begin-account-device-request-key-rotation") {
    status = print_record(transfer::begin_account_device_request_key_rotation(state_dir));
  } else if (name == "finish-account-device-request-key-rotation") {
    status = print_record(transfer::finish_account_device_request_key_rotation(
        command.text("device_id"), command.text("request_signing_public_key"), state_dir));
  } else if (name == "request-signing-worker") {
    status = transfer::request_signing_worker::run(state_dir, static_cast<std::uint32_t>(command.number("parent_pid")));
  } else {
    return false;
  }
  return true;
}

}  // namespace velmora::cli
