/*
 * Loads and saves a device identity split between a file of public members and a keychain item of
 * secrets, joined by the item's random reference. Loading reads the file, follows its reference to
 * the item and assembles both; a legacy file goes through the save path instead. Saving lists the
 * reference as pending, adds the item, replaces the file, deletes superseded items and unlists the
 * reference, in that order. Deletion hinges on rereading the file to see which reference it names,
 * and an unclear answer keeps the item. The caller must hold the identity lock throughout, because
 * the file, the item and the pending list change together.
 */
#include "transfer/identity_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/random.hpp"
#include "platform/secret_store.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"
#include "transfer/primitives.hpp"
#include "transfer/private_file.hpp"
#include "transfer/secret_access.hpp"
#include "transfer/state_files.hpp"

namespace velmora::transfer {

using platform::UniqueFd;

namespace {

constexpr std::string_view kPendingFileName = ".device-identity.pending";
// An entry is 64 characters and a newline, 65 bytes, so the bound of 16,640 bytes holds 256
// entries. read_pending treats a larger file as an empty list.
constexpr std::size_t kMaxPendingBytes = 65 * 256;

VelmoraError corrupt() { return VelmoraError::message("device identity is corrupt"); }

// The text for an oversized file matches corrupt(), so callers see the same failure for a file
// that is too long and one that cannot be parsed.
constexpr private_file::Texts kIdentityFile = {
    .name = kDeviceIdentityFileName,
    .not_regular = "device identity path is not a regular file",
    .not_owned = "device identity file is not owned by the current user",
    .unsafe_links = "device identity file has an unsafe link count",
    .changed_opening = "device identity changed while opening",
    .not_private = "device identity file permissions are not private",
    .too_large = "device identity is corrupt",
    .changed_loading = "device identity changed while loading",
    .changed_saving = "device identity changed while saving",
    .reserve_failed = "failed to reserve a private device identity file",
    .max_bytes = kMaxDeviceIdentityBytes,
};

using private_file::flush;
using private_file::status_of;
using private_file::write_all;

Result<platform::SecretStore> secret_store() {
  auto store = platform::SecretStore::for_current_user();
  if (!store) return device_private_identity_unavailable();
  return store;
}

// The item's data, checked and parsed; every failure is the unavailable error.
Result<DeviceIdentitySecrets> read_secret_item(const std::filesystem::path& state_dir, std::string_view reference) {
  // The access check comes before the store is even opened, so a refused state directory causes no
  // keychain traffic.
  TRY(require_device_secret_access(state_dir));
  const auto store = TRY(secret_store());
  auto data = store.read(kDeviceIdentityService, reference);
  // Two cases end here: the read itself failed, or it succeeded and found no item under this
  // reference.
  if (!data || !*data) return device_private_identity_unavailable();
  // The raw bytes move into a SecretString before parsing, so the buffer is wiped on every way
  // out, including a failed parse.
  const crypto::SecretString bytes(std::move(**data));
  auto secrets = state_files::read_secrets(bytes.view());
  if (!secrets) return device_private_identity_unavailable();
  return std::move(*secrets);
}

// The identity named by the current file: the file's public members, the item's secrets.
DeviceIdentityFile assemble(const state_files::PersistedDeviceIdentityFile& file, DeviceIdentitySecrets secrets) {
  DeviceIdentityFile identity;
  identity.device_id = file.device_id;
  identity.created_at_unix_seconds = file.created_at_unix_seconds;
  identity.age_public_key = file.age_public_key;
  identity.signing_public_key_hex = file.signing_public_key_hex;
  identity.request_signing_public_key_hex = file.request_signing_public_key_hex;
  identity.age_secret_key = std::move(secrets.age_secret_key);
  identity.signing_secret_key_hex = std::move(secrets.signing_secret_key_hex);
  identity.request_signing_secret_key_hex = std::move(secrets.request_signing_secret_key_hex);
  identity.previous_request_signing_secret_key_hex = std::move(secrets.previous_request_signing_secret_key_hex);
  // The previous public key comes from the item, beside its secret half; the file carries only the
  // current public keys.
  identity.previous_request_signing_public_key_hex = std::move(secrets.previous_request_signing_public_key_hex);
  identity.superseded_secret_references = std::move(secrets.superseded_secret_references);
  identity.auth_token = std::move(secrets.auth_token);
  // Setting the reference here is what lets clean_up_superseded dereference it without a check.
  identity.secret_reference = file.secret_reference;
  return identity;
}

// Best effort: deletes the superseded items while the file still names the current one, and
// writes the shortened list back into the current item.
void clean_up_superseded(const std::filesystem::path& state_dir, const TransferStateLock& lock,
                         DeviceIdentityFile& identity) {
  // The directory is flushed before anything is deleted: otherwise a crash could bring back an
  // older file naming an item that is already gone. The path is checked on both sides of the flush
  // so that the flushed directory is still the one at state_dir.
  if (!lock.revalidate_state_directory_path(state_dir) || !flush(lock.directory()) ||
      !lock.revalidate_state_directory_path(state_dir)) {
    return;
  }
  const std::string& current = *identity.secret_reference;
  // An unknown status stops the clean-up just as unpublished does; deletion needs positive proof
  // that the file names the current item.
  if (device_secret_publication_status(state_dir, lock, current) != SecretPublication::published) return;
  std::vector<std::string> kept;
  for (const std::string& reference : identity.superseded_secret_references) {
    if (!platform_delete_device_secret(state_dir, reference)) kept.push_back(reference);
  }
  // Only references whose deletion failed are kept, so an equal size means nothing was deleted and
  // the item needs no rewrite.
  if (kept.size() == identity.superseded_secret_references.size()) return;
  // The identity handed back to the caller gets the shortened list even if the write below fails.
  // The stored list then stays longer, and the next load tries those deletions again, where an
  // absent item counts as deleted.
  identity.superseded_secret_references = std::move(kept);
  if (device_secret_publication_status(state_dir, lock, current) != SecretPublication::published) return;
  const crypto::SecretString data = state_files::write_secrets(device_identity_secrets(identity));
  if (!require_device_secret_access(state_dir)) return;
  if (const auto store = secret_store()) (void)store->update(kDeviceIdentityService, current, data.view());
}

// The references of items a save added and no file may name yet. A missing or unusable list is
// empty: it only ever holds references to items that may be deleted.
std::vector<std::string> read_pending(int dir) {
  std::vector<std::string> out;
  // O_NOFOLLOW refuses a symbolic link in the last component, and O_NONBLOCK keeps the open from
  // hanging if the name is a FIFO.
  UniqueFd fd(::openat(dir, std::string(kPendingFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return out;
  const auto st = status_of(fd.get());
  // The size is checked before it is used to allocate the buffer below.
  if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid() || st->st_nlink != 1 ||
      static_cast<std::size_t>(st->st_size) > kMaxPendingBytes) {
    return out;
  }
  std::string text(static_cast<std::size_t>(st->st_size), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    // An error or an early end of file stops the loop, and the text is cut to what arrived. A
    // reference cut short is then dropped by the 64-character check.
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Malformed lines and repeats are skipped one by one, so a damaged line does not cost the
    // valid entries around it.
    if (is_valid_secret_reference(line) && std::find(out.begin(), out.end(), line) == out.end()) out.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return out;
}

// Replaces the list durably (a flushed sibling renamed over it); an empty list removes the file.
Status write_pending(int dir, const std::vector<std::string>& references) {
  const std::string name(kPendingFileName);
  // A list that is already absent counts as removed. The directory flush makes the removal last
  // through a crash.
  if (references.empty()) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return IoError::last();
    return flush(dir);
  }
  std::string text;
  for (const std::string& reference : references) text += reference + "\n";
  // The temporary lies in the same directory, so the rename replaces the old list in one step and
  // a reader sees either the old list or the new one.
  const std::string temporary = "." + name + ".tmp-" + TRY(random_token(24));
  UniqueFd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return IoError::last();
  Status written = write_all(fd.get(), text);
  // Contents are flushed before the rename, so after a crash the final name does not point at data
  // that was never written out.
  if (written) written = flush(fd.get());
  if (written && ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) written = IoError::last();
  // A failure before or at the rename leaves the old list in place; only the temporary is removed.
  if (!written) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return written;
  }
  return flush(dir);
}

// Deletes the items earlier saves added that no file names (a crash came between the item and the
// file), and lists `reference` as the one this save adds.
Status sweep_and_list_pending(const std::filesystem::path& state_dir, const TransferStateLock& lock,
                              const std::vector<std::string>& superseded, const std::string& reference) {
  std::vector<std::string> kept;
  for (const std::string& pending : read_pending(lock.directory())) {
    const bool superseded_already = std::find(superseded.begin(), superseded.end(), pending) != superseded.end();
    const SecretPublication status = device_secret_publication_status(state_dir, lock, pending);
    // Superseded items also leave the list, because the new item's own superseded list tracks them
    // and the save deletes them after publishing.
    if (superseded_already || status == SecretPublication::published) continue;  // named: no orphan
    // An entry stays when the file's state is unclear or its deletion failed, so a later save can
    // retry. With A published and B unnamed and deletable, the list {A, B} becomes just the new
    // reference.
    if (status == SecretPublication::unknown || !platform_delete_device_secret(state_dir, pending)) {
      kept.push_back(pending);
    }
  }
  kept.push_back(reference);
  return write_pending(lock.directory(), kept);
}

// Best effort: the result of the write is dropped, since an entry left behind is examined again by
// the next sweep. When the reference is not listed, nothing is written or flushed.
void unlist_pending(int dir, std::string_view reference) {
  std::vector<std::string> pending = read_pending(dir);
  const auto before = pending.size();
  std::erase(pending, reference);
  if (pending.size() != before) (void)write_pending(dir, pending);
}

// "device.toml" written through a temporary sibling, proved against the file it replaces.
Status publish_identity_file(const std::filesystem::path& state_dir, const TransferStateLock& lock,
                             const std::string& text) {
  TRY(lock.revalidate_state_directory_path(state_dir));
  // Stays empty when there is no file yet; replace receives either that or the metadata of the
  // file seen here, to compare with what it finds when saving.
  std::optional<struct stat> before;
  {
    auto current = TRY(open_device_identity_file(lock.directory()));
    if (current) before = TRY(status_of(current->get()));
  }
  TRY(private_file::replace(lock.directory(), text, before, kIdentityFile));
  // This last check can fail after the file has already been replaced, so an error from this
  // method does not prove that the old file is still in place.
  return lock.revalidate_state_directory_path(state_dir);
}

}  // namespace

// Upper-case digits are refused, which leaves one spelling per reference and makes plain string
// comparison enough.
bool is_valid_secret_reference(std::string_view reference) noexcept {
  return reference.size() == 64 && text::is_lower_hex(reference);
}

Status validate_superseded_device_secret_references(const std::vector<std::string>& references,
                                                    std::string_view current) {
  if (references.size() > kMaxSupersededReferences) return device_private_identity_unavailable();
  for (std::size_t i = 0; i < references.size(); ++i) {
    const std::string& reference = references[i];
    // The search covers only the entries before i, and a result other than the end of that range
    // is a repeat. For {a, b, a}, i = 2 searches the first two, finds a at 0 rather than 2, and
    // the list is rejected. An empty list passes.
    if (reference == current || !is_valid_secret_reference(reference) ||
        std::find(references.begin(), references.begin() + static_cast<std::ptrdiff_t>(i), reference) !=
            references.begin() + static_cast<std::ptrdiff_t>(i)) {
      return device_private_identity_unavailable();
    }
  }
  return ok();
}

Status validate_device_identity_metadata(const struct stat& status) {
  return private_file::validate_metadata(status, kIdentityFile);
}

Result<std::optional<UniqueFd>> open_device_identity_file(int directory) {
  return private_file::open(directory, kIdentityFile);
}

Result<std::optional<std::string>> load_device_identity_raw_if_present_unlocked(const std::filesystem::path& state_dir,
                                                                                const TransferStateLock& lock) {
  TRY(lock.revalidate_state_directory_path(state_dir));
  auto opened = TRY(open_device_identity_file(lock.directory()));
  if (!opened) {
    // Absence is reported only after the path is checked again, so a directory swapped in the
    // meantime is not mistaken for a device without an identity.
    TRY(lock.revalidate_state_directory_path(state_dir));
    return std::optional<std::string>();
  }
  std::string text = TRY(private_file::read_stable(lock.directory(), opened->get(), kIdentityFile));
  if (!text::is_valid_utf8(text)) return corrupt();
  TRY(lock.revalidate_state_directory_path(state_dir));
  return std::optional<std::string>(std::move(text));
}

// Copies rather than moves, so the identity stays whole and a save can extend the superseded list
// in the copy alone.
DeviceIdentitySecrets device_identity_secrets(const DeviceIdentityFile& identity) {
  DeviceIdentitySecrets secrets;
  secrets.age_secret_key = identity.age_secret_key;
  secrets.signing_secret_key_hex = identity.signing_secret_key_hex;
  secrets.request_signing_secret_key_hex = identity.request_signing_secret_key_hex;
  secrets.previous_request_signing_secret_key_hex = identity.previous_request_signing_secret_key_hex;
  secrets.previous_request_signing_public_key_hex = identity.previous_request_signing_public_key_hex;
  secrets.superseded_secret_references = identity.superseded_secret_references;
  secrets.auth_token = identity.auth_token;
  return secrets;
}

SecretPublication device_secret_publication_status(const std::filesystem::path& state_dir,
                                                   const TransferStateLock& lock, std::string_view reference) {
  auto raw = load_device_identity_raw_if_present_unlocked(state_dir, lock);
  if (!raw) return SecretPublication::unknown;
  if (!*raw) return SecretPublication::unpublished;
  if (const auto file = state_files::read_persisted_identity(**raw)) {
    // A file that parses but has another schema version or a malformed reference is unknown, not
    // unpublished, so callers do not delete items it might depend on.
    if (file->schema_version != 2 || !is_valid_secret_reference(file->secret_reference)) return SecretPublication::unknown;
    return file->secret_reference == reference ? SecretPublication::published : SecretPublication::unpublished;
  }
  return state_files::read_legacy_identity(**raw) ? SecretPublication::unpublished : SecretPublication::unknown;
}

bool platform_delete_device_secret(const std::filesystem::path& state_dir, std::string_view reference) {
  if (!require_device_secret_access(state_dir)) return false;
  const auto store = secret_store();
  if (!store) return false;
  return store->remove(kDeviceIdentityService, reference).has_value();
}

Result<std::string> save_device_identity_unlocked(const std::filesystem::path& state_dir, const TransferStateLock& lock,
                                                  const DeviceIdentityFile& identity) {
  // 32 random bytes give the 64 hex characters that is_valid_secret_reference demands.
  const std::string reference = TRY(platform::random_hex(32));
  DeviceIdentitySecrets secrets = device_identity_secrets(identity);
  // The current reference is appended only if it is not listed yet, because a repeat would fail
  // the validation below.
  if (identity.secret_reference &&
      std::find(secrets.superseded_secret_references.begin(), secrets.superseded_secret_references.end(),
                *identity.secret_reference) == secrets.superseded_secret_references.end()) {
    secrets.superseded_secret_references.push_back(*identity.secret_reference);
  }
  // Runs before the keychain or the pending list is touched. A list that already holds 64 entries
  // and gains the current reference has 65 and fails here with nothing changed.
  TRY(validate_superseded_device_secret_references(secrets.superseded_secret_references, reference));
  const crypto::SecretString data = state_files::write_secrets(secrets);
  TRY(require_device_secret_access(state_dir));
  const auto store = TRY(secret_store());
  // The listing must be on disk before the item is added; a crash between the two then leaves an
  // entry the next save can follow to the orphan.
  TRY(sweep_and_list_pending(state_dir, lock, secrets.superseded_secret_references, reference));
  const auto added = store.add(kDeviceIdentityService, reference, data.view());
  // A call that succeeds still counts as a failure unless it reports a fresh item, so the file
  // does not come to name an item holding other data.
  if (!added || *added != platform::SecretStore::AddOutcome::added) {
    unlist_pending(lock.directory(), reference);
    return device_private_identity_unavailable();
  }
  // From here the new item exists: every failure removes it again unless the file may name it.
  const auto drop_new_item = [&] {
    // The entry is unlisted only once the deletion is confirmed; otherwise it stays for the next
    // sweep.
    if (platform_delete_device_secret(state_dir, reference)) unlist_pending(lock.directory(), reference);
  };
  // The leading 2 is the schema version that the loading and status checks insist on. Only public
  // members and the reference go into this text.
  auto text = state_files::write_persisted_identity({2, identity.device_id, identity.created_at_unix_seconds,
                                                     identity.age_public_key, identity.signing_public_key_hex,
                                                     identity.request_signing_public_key_hex, reference});
  if (!text) {
    drop_new_item();
    return std::unexpected(std::move(text.error()));
  }
  if (auto published = publish_identity_file(state_dir, lock, *text); !published) {
    // Publishing can fail after the rename, so the file is read again. The new item is dropped
    // only when the file surely does not name it; if it is published or unknown, both the item and
    // its pending entry stay.
    if (device_secret_publication_status(state_dir, lock, reference) == SecretPublication::unpublished) drop_new_item();
    return std::unexpected(std::move(published.error()));
  }
  // Old items go only after the file names the new one. Failures can be ignored because the new
  // item still lists these references, and the next load retries them.
  for (const std::string& superseded : secrets.superseded_secret_references) {
    (void)platform_delete_device_secret(state_dir, superseded);
  }
  unlist_pending(lock.directory(), reference);
  // The identity passed in is const and keeps its old reference, so the caller must store this one
  // for the next save to supersede the right item.
  return reference;
}

Result<std::optional<DeviceIdentityFile>> load_device_identity_if_present_unlocked(const std::filesystem::path& state_dir,
                                                                                   const TransferStateLock& lock) {
  auto raw = TRY(load_device_identity_raw_if_present_unlocked(state_dir, lock));
  if (!raw) return std::optional<DeviceIdentityFile>();
  // A legacy file holds secrets in the clear, so the text is kept in a SecretString before its
  // form is known.
  const crypto::SecretString text(std::move(*raw));
  if (const auto file = state_files::read_persisted_identity(text.view())) {
    if (file->schema_version != 2 || !is_valid_secret_reference(file->secret_reference)) return corrupt();
    DeviceIdentitySecrets secrets = TRY(read_secret_item(state_dir, file->secret_reference));
    // Checked before any clean-up, because a list that contained the current reference would make
    // the clean-up delete the item in use.
    TRY(validate_superseded_device_secret_references(secrets.superseded_secret_references, file->secret_reference));
    DeviceIdentityFile identity = assemble(*file, std::move(secrets));
    if (!identity.superseded_secret_references.empty()) clean_up_superseded(state_dir, lock, identity);
    return std::optional<DeviceIdentityFile>(std::move(identity));
  }
  auto legacy = state_files::read_legacy_identity(text.view());
  if (!legacy) return corrupt();
  // The previous key pair, the superseded list and the reference stay empty, so the save below has
  // no old item to supersede.
  DeviceIdentityFile identity;
  identity.device_id = legacy->device_id;
  identity.created_at_unix_seconds = legacy->created_at_unix_seconds;
  identity.age_secret_key = legacy->age_secret_key;
  identity.age_public_key = legacy->age_public_key;
  identity.signing_secret_key_hex = legacy->signing_secret_key_hex;
  identity.signing_public_key_hex = legacy->signing_public_key_hex;
  // The legacy form had one Ed25519 pair for both purposes; a rotation separates them later.
  identity.request_signing_secret_key_hex = legacy->signing_secret_key_hex;
  identity.request_signing_public_key_hex = legacy->signing_public_key_hex;
  identity.auth_token = legacy->auth_token;
  // A failed migration fails the whole load. On success the current-form file has replaced the
  // legacy one, and the reference is stored so that a later save supersedes this item.
  identity.secret_reference = TRY(save_device_identity_unlocked(state_dir, lock, identity));
  return std::optional<DeviceIdentityFile>(std::move(identity));
}

Result<DeviceIdentityFile> load_device_identity(const std::filesystem::path& state_dir) {
  // The lock is held for the whole load, because a load may also write: it can migrate a legacy
  // file or shorten the superseded list.
  const TransferStateLock lock = TRY(acquire_transfer_state_lock(state_dir, kDeviceIdentityLock));
  auto identity = TRY(load_device_identity_if_present_unlocked(state_dir, lock));
  if (!identity) return VelmoraError::MissingFile{state_dir / std::string(kDeviceIdentityFileName)};
  return std::move(*identity);
}

}  // namespace velmora::transfer
