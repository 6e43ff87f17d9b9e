/*
 * Runs the nested commands of `transfer`: device set-up, signed proofs, key rotation, account
 * clones, the relay and the signing worker. `run_transfer_command` unwraps the group, reads the
 * state directory that they all share and picks the action by name. Short actions are called in
 * place, while clones and relay commands have their own functions. Results leave through a few
 * printing helpers, so an error is returned before anything is written to standard output.
 */
#include "cli/transfer_branches.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "account_clone/apply.hpp"
#include "account_clone/prepare.hpp"
#include "cli/output.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"
#include "transfer/init_device.hpp"
#include "transfer/key_rotation.hpp"
#include "transfer/proofs.hpp"
#include "transfer/registration_claim.hpp"
#include "transfer/request_signing_worker.hpp"
#include "transfer_relay/relay_commands.hpp"

namespace velmora::cli {
namespace {

std::optional<std::filesystem::path> state_dir_of(const Commands& command) {
  if (const auto* path = command.optional_path("state_dir")) return *path;
  return std::nullopt;
}

// The view points into the command's own string, so it's good only while the record lives. Use
// `optional_string` for a value that a request has to keep.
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

// The trimmed value of an option (or its environment variable); "{option} or {variable} is
// required" when it is absent or only white space.
Result<std::string> required_transfer_value(const Commands& command, std::string_view id, std::string_view option,
                                            std::string_view variable) {
  // Nothing is read from the environment here: the field already holds the fallback if there was
  // one, and `variable` only serves the message. A value of `  abc ` gives `abc`; one of three
  // spaces trims to nothing and is refused like a missing one.
  const std::string* value = command.optional_text(id);
  const std::string_view trimmed = value != nullptr ? text::trim(*value) : std::string_view();
  if (trimmed.empty()) {
    return VelmoraError::message(std::string(option) + " or " + std::string(variable) + " is required");
  }
  return std::string(trimmed);
}

Result<std::string> server_url_of(const Commands& command) {
  return required_transfer_value(command, "server_url", "--server-url", "VELMORA_TRANSFER_SERVER_URL");
}

// Returns an owned copy, which can be moved into a request that outlives the view or pointer.
std::optional<std::string> optional_string(const Commands& command, std::string_view id) {
  if (const auto* text = command.optional_text(id)) return *text;
  return std::nullopt;
}

std::optional<std::filesystem::path> optional_path_of(const Commands& command, std::string_view id) {
  if (const auto* path = command.optional_path(id)) return *path;
  return std::nullopt;
}

// The formatter supplies the line ends itself, so none is added here, unlike in `print_record`.
template <class Response, class Lines>
Status print_lines(Result<Response> response, Lines lines) {
  if (!response) return std::unexpected(std::move(response.error()));
  write_stdout(lines(*response));
  return ok();
}

// The payload file the app downloaded: a regular file (its own status, no link followed) of at
// most 262,144 bytes.
Result<std::string> read_bounded_account_clone_metadata(const std::filesystem::path& path) {
  const VelmoraError invalid = VelmoraError::message("account clone metadata file is invalid");
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return IoError::last();
  // The limit itself is allowed: 262,144 bytes pass and 262,145 are refused. A symbolic link fails
  // the first test, because `lstat` describes the link and not its target. The cast only makes the
  // comparison unsigned.
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > transfer::kAccountCloneMetadataLimit) {
    return invalid;
  }
  // The name may lead to something else since the `lstat`. O_NOFOLLOW makes the open fail on a
  // final symbolic link, and O_NONBLOCK keeps it from waiting for a writer if a FIFO has taken the
  // file's place.
  const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return IoError::last();
  struct stat opened {};
  // Checks the type again on the descriptor, which stays bound to the opened file whatever happens
  // to the name.
  if (::fstat(file.get(), &opened) != 0) return IoError::last();
  if (!S_ISREG(opened.st_mode)) return invalid;
  std::string text = TRY(platform::read_descriptor_bytes(file.get(), transfer::kAccountCloneMetadataLimit));
  // The file may have grown after its size was taken, so the bytes that were read are counted as
  // well.
  if (text.size() > transfer::kAccountCloneMetadataLimit) return invalid;
  return text;
}

// Fills one request for both clone formats, and the legacy flag only picks which library call
// consumes it. Each way turns its own record into JSON, so the print below is common to both and
// is reached only when preparing and converting have succeeded.
Status prepare_account_clone(const Commands& command, const std::optional<std::filesystem::path>& state_dir) {
  transfer::PrepareClonePayloadRequest request;
  request.state_dir = state_dir;
  request.project_root = command.path("project_root");
  request.target_encryption_public_key = command.text("target_encryption_public_key");
  request.clone_request_id = command.text("clone_request_id");
  request.source_account_device_id = command.text("source_account_device_id");
  request.target_account_device_id = command.text("target_account_device_id");
  request.source_ide_instance_id = command.text("source_ide_instance_id");
  request.project_name = optional_string(command, "project_name");
  request.attempt_database_transfer = command.flag("attempt_database_transfer");
  request.progress_json = command.flag("progress_json");
  request.cancel_file = optional_path_of(command, "cancel_file");
  std::string json;
  if (command.flag("legacy_clone_v1")) {
    const auto record = TRY(transfer::prepare_clone_payload(std::move(request)));
    json = TRY(transfer::to_json(record));
  } else {
    const auto record = TRY(transfer::prepare_clone_file_payload(std::move(request)));
    json = TRY(transfer::to_json(record));
  }
  write_stdout(json + "\n");
  return ok();
}

// Reads the payload file before anything else, so an invalid one ends the command before a request
// is built. The values common to both formats are collected once and then moved into whichever
// request is used.
Status apply_account_clone(const Commands& command, const std::optional<std::filesystem::path>& state_dir) {
  const std::string payload = TRY(read_bounded_account_clone_metadata(command.path("payload_json_path")));
  transfer::ApplyCloneRequestValues values;
  values.state_dir = state_dir;
  values.destination_root = command.path("destination_root");
  values.clone_request_id = command.text("clone_request_id");
  values.source_account_device_id = command.text("source_account_device_id");
  values.target_account_device_id = command.text("target_account_device_id");
  values.expected_source_signing_public_key = command.text("expected_source_signing_public_key");
  values.expected_source_transfer_fingerprint = command.text("expected_source_transfer_fingerprint");
  values.import_database_as = optional_string(command, "import_database_as");
  values.skip_database_import = command.flag("skip_database_import");
  values.progress_json = command.flag("progress_json");
  values.cancel_file = optional_path_of(command, "cancel_file");
  transfer::ApplyClonePayloadResponse response;
  // The presence of a ciphertext file selects the format. With it the payload is parsed as a file
  // payload and the ciphertext is passed by path; without it the payload goes through the other
  // reader and is applied alone.
  if (const auto* ciphertext = command.optional_path("ciphertext_file_path")) {
    transfer::ApplyCloneFilePayloadRequest request;
    request.payload = TRY(transfer::read_clone_downloaded_file_payload(payload));
    const auto expected = optional_string(command, "expected_target_transfer_fingerprint");
    // The command line lets this option be left out, since the other format doesn't use it, so its
    // presence has to be checked here. The check comes before the clone is applied.
    if (!expected) {
      return VelmoraError::message("expected clone target encryption fingerprint is required for clone-v2");
    }
    request.ciphertext_file_path = *ciphertext;
    request.expected_target_transfer_fingerprint = *expected;
    request.values = std::move(values);
    response = TRY(transfer::apply_clone_file_payload(std::move(request)));
  } else {
    transfer::ApplyClonePayloadRequest request;
    request.payload = TRY(transfer::read_clone_downloaded_payload(payload));
    request.values = std::move(values);
    response = TRY(transfer::apply_clone_payload(std::move(request)));
  }
  write_stdout(transfer::to_json(response) + "\n");
  return ok();
}

// Expects one of the five relay names, which the caller has checked. Each way asks for the server
// URL before it contacts anything, so a missing one is reported first. For `register` with neither
// value given, the message is about the URL and not the token.
Status relay_command(const Commands& command, std::string_view name, const std::optional<std::filesystem::path>& state_dir) {
  if (name == "register") {
    const std::string server = TRY(server_url_of(command));
    const std::string token = TRY(required_transfer_value(command, "registration_token", "--registration-token",
                                                          "VELMORA_TRANSFER_REGISTRATION_TOKEN"));
    return print_lines(transfer::register_device(server, token, state_dir), transfer::init_device_register_lines);
  }
  if (name == "trust-device") {
    const std::string server = TRY(server_url_of(command));
    return print_lines(transfer::trust_peer(server, command.text("device_id"), command.text("pairing_code"), state_dir,
                                            optional_string(command, "label")),
                       transfer::trust_peer_lines);
  }
  if (name == "send-project") {
    const std::string server = TRY(server_url_of(command));
    return print_lines(transfer::send_project(server, command.text("recipient_device_id"), state_dir,
                                              optional_path_of(command, "project_root"),
                                              optional_string(command, "expected_recipient_fingerprint")),
                       transfer::send_project_lines);
  }
  // Only `receive-once` and `listen` get this far, as the other three names have returned above.
  // Both use the same library call; `receive-once` leaves `once` and the poll interval at the
  // request's defaults.
  transfer::ListenRequest request;
  request.server_url = TRY(server_url_of(command));
  request.destination_root = command.path("destination_root");
  request.state_dir = state_dir;
  request.expected_sender_device_id = optional_string(command, "expected_sender_device_id");
  if (name == "listen") {
    request.once = false;
    // The option is an unsigned 64-bit number, while the duration counts in a signed type. The cap
    // of 2^40 = 1,099,511,627,776 seconds keeps a huge value from turning negative; 30 stays 30.
    request.poll_interval = std::chrono::seconds(
        std::min<std::uint64_t>(command.number("poll_interval_secs"), std::uint64_t{1} << 40));
  }
  return print_lines(transfer::listen(request), transfer::receive_summary_lines);
}

}  // namespace

// Takes the group's record and works on its nested command. The state directory is read before the
// name is known, so each nested command must define a `state_dir` option: the accessor aborts on
// an id that the record doesn't have.
bool run_transfer_command(const Commands& transfer, Status& status) {
  const Commands& command = transfer.inner();
  const std::string_view name = command.name;
  const auto state_dir = state_dir_of(command);
  if (name == "init-device") {
    auto response = transfer::init_device(state_dir, optional_text(command, "device_id"), command.flag("force"));
    // The lines are written only for a response that holds a value; the next line then makes the
    // Status, moving the error out if there was one.
    if (response) write_stdout(transfer::init_device_lines(*response));
    status = response ? ok() : Status(std::unexpected(std::move(response.error())));
  } else if (name == "sign-account-device-request") {
    // The proofs take method, path with query, and body hash by position. All three are texts, so
    // a swap would compile and sign the wrong content.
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
    // The last two arguments are optional and passed as views into the command, which lives
    // through the call.
    status = print_record(transfer::sign_account_registration_device(
        command.text("normalized_email"), command.text("display_name"), command.text("platform"), state_dir,
        optional_text(command, "app_version"), optional_text(command, "device_kind")));
  } else if (name == "begin-account-device-request-key-rotation") {
    status = print_record(transfer::begin_account_device_request_key_rotation(state_dir));
  } else if (name == "finish-account-device-request-key-rotation") {
    status = print_record(transfer::finish_account_device_request_key_rotation(
        command.text("device_id"), command.text("request_signing_public_key"), state_dir));
  } else if (name == "prepare-account-clone") {
    status = prepare_account_clone(command, state_dir);
  } else if (name == "apply-account-clone") {
    status = apply_account_clone(command, state_dir);
  } else if (name == "register" || name == "trust-device" || name == "send-project" || name == "receive-once" ||
             name == "listen") {
    status = relay_command(command, name, state_dir);
  } else if (name == "request-signing-worker") {
    // The cast would keep just the low 32 bits of a larger number, so the definition has to hold
    // `parent_pid` to a 32-bit range. `runtime_kind` picks the current thread for this command by
    // the same name, so a rename must be made in both places.
    status = transfer::request_signing_worker::run(state_dir, static_cast<std::uint32_t>(command.number("parent_pid")));
  } else {
    // `status` is left as it was, and the dispatcher goes on to the not-wired list with this name.
    return false;
  }
  return true;
}

}  // namespace velmora::cli
