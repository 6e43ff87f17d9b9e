#include "transfer_relay/relay_commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "account_clone/archive_file.hpp"
#include "account_clone/archive_writer.hpp"
#include "account_clone/clone_metadata.hpp"
#include "account_clone/payload_crypto.hpp"
#include "paths/display.hpp"
#include "platform/unique_fd.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"
#include "transfer/identity_store.hpp"
#include "transfer/pairing.hpp"
#include "transfer/peers.hpp"
#include "transfer/state_dir.hpp"
#include "transfer_relay/relay_client.hpp"

namespace velmora::transfer {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

std::optional<std::string> unicode_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

struct LocalState {
  fs::path state_dir;
  DeviceIdentityFile identity;
};

Result<LocalState> load_local(const std::optional<fs::path>& given) {
  LocalState local;
  local.state_dir = TRY(resolve_state_dir(given));
  TRY(ensure_state_dir(local.state_dir));
  local.identity = TRY(load_device_identity(local.state_dir));
  return local;
}

// Listed ids travel into relay URLs and folder names: letters, digits, "-", "." and "_" only.
Status validate_listed_transfer_id(std::string_view id) {
  bool plain = !id.empty() && id.size() <= 128;
  for (const char c : id) {
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_');
  }
  if (!plain) return VelmoraError::message("transfer id contains unsupported characters: " + text::lossy_utf8(id));
  return ok();
}

Result<fs::path> receive_transfer(const ListenRequest& request, const DeviceIdentityFile& identity,
                                  const std::vector<TrustedPeer>& peers, const PendingTransferInfo& pending) {
  const std::string& id = pending.transfer_id;
  const TransferManifest manifest = TRY(fetch_manifest(request.server_url, identity.auth_token.view(), id));
  const TrustedPeer sender = TRY(ensure_trusted_sender(peers, manifest));
  TRY(verify_manifest_signature(manifest, sender));
  const TransferSignedPayload& payload = manifest.signed_payload;
  // A relay could replay an old transfer of a trusted peer under a new id, or one made for another
  // device; the signed payload names both.
  if (payload.transfer_id != id || payload.recipient_device_id != identity.device_id) {
    return VelmoraError::message("transfer binding mismatch for transfer " + id);
  }
  const std::string ciphertext = TRY(fetch_payload(request.server_url, identity.auth_token.view(), id));
  if (sha256_hex(ciphertext) != payload.ciphertext_sha256) {
    return VelmoraError::message("ciphertext digest mismatch for transfer " + id);
  }
  const std::string plaintext = TRY(decrypt_bytes(ciphertext, identity.age_secret_key.view()));
  if (!payload.plaintext_sha256) return VelmoraError::message("generic transfer plaintext digest is missing");
  if (*payload.plaintext_sha256 != sha256_hex(plaintext)) {
    return VelmoraError::message("plaintext digest mismatch for transfer " + id);
  }
  if (!payload.project_name) return VelmoraError::message("generic transfer project name is missing");
  const fs::path target = unique_target_path(request.destination_root, sanitize_directory_name(*payload.project_name), id);
  TRY(extract_zip_archive(plaintext, target));
  TRY(acknowledge_transfer(request.server_url, identity.auth_token.view(), id));
  return target;
}

// The error of one transfer, naming it when its own text does not.
VelmoraError for_transfer(VelmoraError error, std::string_view id) {
  const std::string text = error.text();
  if (text.find(id) != std::string::npos) return error;
  return VelmoraError::message(text + " (transfer " + std::string(id) + ")");
}

// SIGINT as a readable pipe for as long as the watch lives; the previous disposition comes back
// after it.
std::atomic<int> interrupt_pipe{-1};

extern "C" void note_interrupt(int) {
  const int fd = interrupt_pipe.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
}

class InterruptWatch {
 public:
  static Result<InterruptWatch> start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return IoError::last();
    InterruptWatch watch{UniqueFd(fds[0]), UniqueFd(fds[1])};
    interrupt_pipe.store(watch.write_.get());
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &watch.previous_) != 0) {
      interrupt_pipe.store(-1);
      return IoError::last();
    }
    watch.installed_ = true;
    return watch;
  }

  InterruptWatch(InterruptWatch&& other) noexcept
      : read_(std::move(other.read_)),
        write_(std::move(other.write_)),
        previous_(other.previous_),
        installed_(std::exchange(other.installed_, false)) {}
  InterruptWatch& operator=(InterruptWatch&&) = delete;
  ~InterruptWatch() {
    if (!installed_) return;
    ::sigaction(SIGINT, &previous_, nullptr);
    interrupt_pipe.store(-1);
  }

  // True when SIGINT came before the interval ended.
  Result<bool> wait(std::chrono::seconds interval) {
    pollfd fd{read_.get(), POLLIN, 0};
    // A deadline past the clock's range would wrap; a century is forever enough.
    const auto bounded = std::min<std::chrono::seconds>(interval, std::chrono::hours(24 * 365 * 100));
    const rt::Wake wake = TRY(rt::wait_fds(std::span(&fd, 1), rt::Deadline::after(bounded), rt::Interrupt::none()));
    return wake == rt::Wake::ready;
  }

 private:
  InterruptWatch(UniqueFd read, UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}
  UniqueFd read_;
  UniqueFd write_;
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace

Result<InitDeviceResponse> register_device(std::string_view server_url, std::string_view registration_token,
                                           const std::optional<fs::path>& state_dir) {
  LocalState local = TRY(load_local(state_dir));
  RegisterDeviceBody body;
  body.device_id = local.identity.device_id;
  body.display_name = unicode_environment("HOSTNAME");
  if (!body.display_name) body.display_name = unicode_environment("COMPUTERNAME");
  body.encryption_public_key = local.identity.age_public_key;
  body.signing_public_key_hex = local.identity.signing_public_key_hex;
  body.auth_token = std::string(local.identity.auth_token.view());
  TRY(post_device_registration(server_url, registration_token, body));
  return device_response(std::move(local.identity), paths::display(local.state_dir));
}

Result<TrustPeerResponse> trust_peer(std::string_view server_url, std::string_view device_id,
                                     std::string_view pairing_code, const std::optional<fs::path>& state_dir,
                                     const std::optional<std::string>& label) {
  const LocalState local = TRY(load_local(state_dir));
  const DevicePublicInfo info = TRY(fetch_public_device(server_url, local.identity.auth_token.view(), device_id));
  if (info.device_id == local.identity.device_id) {
    return VelmoraError::message("cannot trust the local transfer device as a peer");
  }
  TRY(validate_peer_pairing_code(info, pairing_code));
  TrustedPeer peer;
  peer.device_id = info.device_id;
  peer.label = label ? label : info.display_name;
  peer.encryption_public_key = info.encryption_public_key;
  peer.signing_public_key_hex = info.signing_public_key_hex;
  peer.encryption_fingerprint = info.encryption_fingerprint;
  peer.signing_fingerprint = info.signing_fingerprint;
  peer.trusted_at_unix_seconds = unix_timestamp_now();
  TRY(persist_trusted_peer(local.state_dir, peer));
  return TrustPeerResponse{info.device_id, info.encryption_fingerprint, info.signing_fingerprint};
}

std::string sent_project_name(const fs::path& project_root) {
  fs::path trimmed = project_root;
  while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
  const std::string last = trimmed.has_relative_path() ? trimmed.filename().string() : std::string();
  if (last.empty() || last == "." || last == ".." || !text::is_valid_utf8(last)) return std::string(kFallbackProjectName);
  return last;
}

Result<SendProjectResponse> send_project(std::string_view server_url, std::string_view recipient_device_id,
                                         const std::optional<fs::path>& state_dir,
                                         const std::optional<fs::path>& project_root,
                                         const std::optional<std::string>& expected_recipient_fingerprint) {
  const LocalState local = TRY(load_local(state_dir));
  const std::vector<TrustedPeer> peers = TRY(load_trusted_peers(local.state_dir));
  fs::path root;
  if (project_root) {
    root = *project_root;
  } else {
    std::error_code error;
    root = fs::current_path(error);
    if (error) return IoError::from_errno(error.value());
  }
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return VelmoraError::message("project root is not a directory: " + paths::display(root));
  }
  const DevicePublicInfo recipient =
      TRY(fetch_public_device(server_url, local.identity.auth_token.view(), recipient_device_id));
  TRY(validate_recipient_trust(peers, recipient, expected_recipient_fingerprint));
  SendProjectResponse response;
  response.transfer_id = TRY(random_token(16));
  response.recipient_device_id = recipient.device_id;
  response.project_name = sent_project_name(root);
  const std::string archive = TRY(zip_project_tree(root));
  response.plaintext_sha256 = sha256_hex(archive);
  const std::string ciphertext = TRY(encrypt_bytes(archive, recipient.encryption_public_key));
  response.ciphertext_sha256 = sha256_hex(ciphertext);
  TransferSignedPayload payload;
  payload.transfer_id = response.transfer_id;
  payload.sender_device_id = local.identity.device_id;
  payload.recipient_device_id = recipient.device_id;
  payload.ciphertext_sha256 = response.ciphertext_sha256;
  payload.project_name = response.project_name;
  payload.archive_name = response.project_name + ".zip";
  payload.plaintext_sha256 = response.plaintext_sha256;
  payload.created_at_unix_seconds = unix_timestamp_now();
  TransferManifest manifest;
  manifest.signature_hex = TRY(sign_payload(payload, local.identity.signing_secret_key_hex.view()));
  manifest.signed_payload = std::move(payload);
  manifest.sender_signing_public_key_hex = local.identity.signing_public_key_hex;
  manifest.sender_encryption_public_key = local.identity.age_public_key;
  TRY(upload_transfer(server_url, local.identity.auth_token.view(), manifest, ciphertext));
  return response;
}

Result<ReceiveSummary> receive_once_internal(const ListenRequest& request, const fs::path& state_dir) {
  const DeviceIdentityFile identity = TRY(load_device_identity(state_dir));
  const std::vector<TrustedPeer> peers = TRY(load_trusted_peers(state_dir));
  std::vector<PendingTransferInfo> pending = TRY(fetch_pending_transfers(request.server_url, identity.auth_token.view()));
  std::stable_sort(pending.begin(), pending.end(), [](const PendingTransferInfo& a, const PendingTransferInfo& b) {
    return a.created_at_unix_seconds < b.created_at_unix_seconds;
  });
  ReceiveSummary summary;
  for (const PendingTransferInfo& entry : pending) {
    TRY(validate_listed_transfer_id(entry.transfer_id));
    if (request.expected_sender_device_id && entry.sender_device_id != *request.expected_sender_device_id) {
      summary.skipped.push_back("skipped transfer " + entry.transfer_id + " from unexpected sender " +
                                text::lossy_utf8(entry.sender_device_id));
      continue;
    }
    auto deployed = receive_transfer(request, identity, peers, entry);
    if (!deployed) return for_transfer(std::move(deployed.error()), entry.transfer_id);
    ++summary.processed;
    summary.deployed.push_back(std::move(*deployed));
  }
  return summary;
}

Result<ReceiveSummary> listen(const ListenRequest& request) {
  const fs::path state_dir = TRY(resolve_state_dir(request.state_dir));
  TRY(ensure_state_dir(state_dir));
  if (request.once) return receive_once_internal(request, state_dir);
  ReceiveSummary total;
  for (;;) {
    ReceiveSummary pass = TRY(receive_once_internal(request, state_dir));
    total.processed += pass.processed;
    std::move(pass.deployed.begin(), pass.deployed.end(), std::back_inserter(total.deployed));
    std::move(pass.skipped.begin(), pass.skipped.end(), std::back_inserter(total.skipped));
    auto watch = InterruptWatch::start();
    if (!watch) return total;
    auto interrupted = watch->wait(request.poll_interval);
    if (!interrupted || *interrupted) return total;
  }
}

std::string init_device_register_lines(const InitDeviceResponse& response) {
  return "registered_device=" + response.device_id + "\nencryption_public_key=" + response.encryption_public_key +
         "\nsigning_public_key_hex=" + response.signing_public_key_hex + "\nrequest_signing_public_key_hex=" +
         response.request_signing_public_key_hex + "\nencryption_fingerprint=" + response.encryption_fingerprint +
         "\nsigning_fingerprint=" + response.signing_fingerprint + "\npairing_code=" + response.pairing_code + "\n";
}

std::string trust_peer_lines(const TrustPeerResponse& response) {
  return "trusted_device=" + response.trusted_device + "\nencryption_fingerprint=" + response.encryption_fingerprint +
         "\nsigning_fingerprint=" + response.signing_fingerprint + "\n";
}

std::string send_project_lines(const SendProjectResponse& response) {
  return "transfer_id=" + response.transfer_id + "\nrecipient_device_id=" + response.recipient_device_id +
         "\nproject_name=" + response.project_name + "\nplaintext_sha256=" + response.plaintext_sha256 +
         "\nciphertext_sha256=" + response.ciphertext_sha256 + "\n";
}

std::string receive_summary_lines(const ReceiveSummary& summary) {
  std::string out = "processed=" + std::to_string(summary.processed) + "\n";
  for (const fs::path& path : summary.deployed) out += "deployed=" + paths::display(path) + "\n";
  for (const std::string& skipped : summary.skipped) out += "skipped=" + skipped + "\n";
  return out;
}

}  // namespace velmora::transfer
