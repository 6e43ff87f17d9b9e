/*
 * Ties lifecycle notifications to one use of a native app session: the session id is spent by
 * writing a claim file, and the resulting authority decides which events may go out and derives
 * their ids. Binding checks the id and the parent process first, then claims under a directory
 * lock, where old claims are pruned before the new one is created exclusively. Afterwards the
 * authority does not go back to its claim; the session, project and application it holds feed the
 * event filter and the SHA-256 ids, together with a sequence counter held through a shared
 * pointer.
 */
#include "monitoring/lifecycle_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"
#include "digest/sha256_hasher.hpp"
#include "json/parse.hpp"
#include "messaging/outbound_message.hpp"
#include "monitoring/native_app_parent.hpp"
#include "platform/unique_fd.hpp"
#include "platform/wall_clock.hpp"
#include "process_scan/readiness_state.hpp"
#include "record_files/listing.hpp"
#include "record_files/lock_file.hpp"
#include "record_files/record_file.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

constexpr std::string_view kClaimSchema = "velmora_lifecycle_session.v1";
constexpr std::size_t kClaimReadLimit = 65'536;
// Pruning down to this number leaves room for the claim about to be written, which makes 4,096.
constexpr std::size_t kClaimsKept = 4'095;

// SHA-256 over texts each followed by a zero byte.
class PartsDigest {
 public:
  // The zero byte marks where a text ends, so the parts "ab", "c" and "a", "bc" give different
  // digests.
  void part(std::string_view text) {
    hasher_.update(text);
    hasher_.update(std::string_view("\0", 1));
  }
  // An absent text and an empty one hash alike: both add just the zero byte.
  void optional_part(const std::optional<std::string>& text) {
    part(text ? std::string_view(*text) : std::string_view());
  }
  // Adds no terminator, so it suits bytes that already carry their own or that come last.
  void raw(std::string_view bytes) { hasher_.update(bytes); }
  std::string hex() { return digest::to_hex(hasher_.finish()); }

 private:
  digest::Sha256Hasher hasher_;
};

struct ClaimTimestamp {
  std::string schema_version;
  std::uint64_t created_at_unix_ms = 0;
};

// Accepts an object or a two-item array in the order schema, time; other members of an object are
// ignored. A missing member, a schema that is not a string, or a time that is negative or not an
// integer gives nullopt. The schema's value is left for the caller to compare.
std::optional<ClaimTimestamp> parse_claim_timestamp(std::string_view bytes) {
  auto document = json::parse(bytes);
  if (!document) return std::nullopt;
  const json::Value* schema = nullptr;
  const json::Value* created = nullptr;
  if (document->is_object()) {
    schema = document->find("schema_version");
    created = document->find("created_at_unix_ms");
  } else if (document->kind() == json::Value::Kind::array && document->items().size() == 2) {
    schema = &document->items()[0];
    created = &document->items()[1];
  }
  if (schema == nullptr || created == nullptr || schema->kind() != json::Value::Kind::string) return std::nullopt;
  if (created->kind() == json::Value::Kind::unsigned_integer) {
    return ClaimTimestamp{schema->string(), created->unsigned_integer()};
  }
  if (created->kind() == json::Value::Kind::signed_integer && created->signed_integer() >= 0) {
    return ClaimTimestamp{schema->string(), static_cast<std::uint64_t>(created->signed_integer())};
  }
  return std::nullopt;
}

// The first test keeps the unsigned subtraction from wrapping: a claim dated in the future, after
// a clock change for instance, counts as fresh. An age exactly at the limit is fresh too.
bool is_stale(std::uint64_t created, std::uint64_t now) {
  return now > created && now - created > kLifecycleClaimStaleMillis;
}

// Hashing gives a name of fixed length without path separators whatever the session text holds,
// and the same session always maps to the same file.
std::filesystem::path claim_path(const std::filesystem::path& dir, std::string_view session) {
  return dir / ("session-" + digest::sha256_hex(session) + ".json");
}

// A write may take only part of the bytes: if 60 of 100 go out, the loop goes on with the
// remaining 40. An interrupted call is repeated with nothing removed.
Status write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

}  // namespace

std::filesystem::path lifecycle_sessions_directory() {
  return process_scan::default_server_readiness_state_dir() / "lifecycle-notification-sessions";
}

LifecycleSessionAuthority::LifecycleSessionAuthority(std::string session_id, std::string project_key,
                                                     std::string application_name, std::filesystem::path sessions_dir,
                                                     Kind kind)
    : session_id_(std::move(session_id)),
      project_key_(std::move(project_key)),
      application_name_(std::move(application_name)),
      sessions_dir_(std::move(sessions_dir)),
      sequence_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      kind_(kind) {}

Result<LifecycleSessionAuthority> LifecycleSessionAuthority::bind_native_app_launch(
    std::string_view session, std::uint32_t parent_pid, const std::filesystem::path& project_root,
    std::string_view application_name) {
  return bind_native_app_action(session, parent_pid, project_root, application_name, Kind::Launch);
}

Result<LifecycleSessionAuthority> LifecycleSessionAuthority::bind_native_app_build(
    std::string_view session, std::uint32_t parent_pid, const std::filesystem::path& project_root,
    std::string_view application_name) {
  return bind_native_app_action(session, parent_pid, project_root, application_name, Kind::RowBuild);
}

// The parent check comes before the claim, so a launch from the wrong parent fails without using
// up the session.
Result<LifecycleSessionAuthority> LifecycleSessionAuthority::bind_native_app_action(
    std::string_view session, std::uint32_t parent_pid, const std::filesystem::path& project_root,
    std::string_view application_name, Kind kind) {
  const std::string_view trimmed = text::trim(session);
  if (!messaging::is_canonical_lowercase_uuid(trimmed)) {
    return VelmoraError::message("lifecycle session must be a canonical lowercase UUID");
  }
  TRY(bind_native_app_parent_ownership(parent_pid));
  return claim(lifecycle_sessions_directory(), trimmed, parent_pid, project_root, application_name, kind);
}

// Spends the session by creating its claim file. Arguments are checked before the directory is
// touched, and the lock is held until return, so the look at an old claim, the pruning and the
// creation form one step for other claimants that take the same lock.
Result<LifecycleSessionAuthority> LifecycleSessionAuthority::claim(const std::filesystem::path& sessions_dir,
                                                                   std::string_view session, std::uint32_t parent_pid,
                                                                   const std::filesystem::path& project_root,
                                                                   std::string_view application_name, Kind kind,
                                                                   const rt::Interrupt& interrupt) {
  const std::string session_id(text::trim(session));
  const std::string application(text::trim(application_name));
  if (application.empty()) {
    return VelmoraError::message("lifecycle notification authority requires an exact Application");
  }
  const std::string project_key = process_scan::readiness_project_key(project_root);
  if (text::trim(project_key).empty()) {
    return VelmoraError::message("lifecycle notification authority requires an exact project");
  }
  TRY(record_files::create_directories(sessions_dir));
  const platform::UniqueFd lock = TRY(record_files::acquire_lock(sessions_dir / ".session-claims.lock", interrupt));
  const std::uint64_t now = platform::unix_time_millis();
  const std::filesystem::path path = claim_path(sessions_dir, session_id);
  const VelmoraError used = VelmoraError::message("lifecycle notification session has already been used");
  struct stat st {};
  // lstat does not follow a link, so a link at this path is seen as something other than a regular
  // file and counts as used.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return used;
    auto bytes =
        record_files::read_bounded(path, kClaimReadLimit, "lifecycle notification session has already been used");
    // An existing claim that cannot be read or parsed, or has another schema, also counts as used;
    // only a well-formed stale claim frees the session again.
    if (!bytes || !*bytes) return used;
    const auto stamp = parse_claim_timestamp(**bytes);
    if (!stamp || stamp->schema_version != kClaimSchema || !is_stale(stamp->created_at_unix_ms, now)) return used;
    TRY(record_files::remove_if_present(path));
  } else if (errno != ENOENT) {
    return VelmoraError::io_last();
  }
  TRY(prune_lifecycle_session_claims(sessions_dir, now));
  const std::filesystem::path stamp = sessions_dir / ".session-cleanup-stamp";
  // The claim does not depend on the stamp, so a failure to write it is ignored.
  if (lifecycle_claim_cleanup_is_due(stamp, now)) (void)record_lifecycle_claim_cleanup(stamp, now);

  // O_EXCL makes the creation itself the final test: if the file has appeared despite the lock,
  // the open fails with EEXIST and the session is reported as used.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    if (errno == EEXIST) return used;
    return VelmoraError::io_last();
  }
  nlohmann::ordered_json record;
  record["schema_version"] = kClaimSchema;
  record["native_parent_pid"] = parent_pid;
  record["project_root_key"] = project_key;
  record["application_name"] = application;
  record["created_at_unix_ms"] = now;
  std::string bytes;
  try {
    bytes = record.dump() + "\n";
  } catch (const nlohmann::json::exception& error) {
    // The file already exists at this point; left behind empty, it would make the session count as
    // used although no authority was returned.
    fd.reset();
    ::unlink(path.c_str());
    return JsonError{error.what()};
  }
  // The authority is handed out only after the record has been written and synced; a failure in
  // either removes the file, so the same session can be tried again.
  Status written = write_fully(fd.get(), bytes);
  if (written && ::fdatasync(fd.get()) != 0) written = VelmoraError::io_last();
  if (!written) {
    fd.reset();
    ::unlink(path.c_str());
    return written.error();
  }
  return LifecycleSessionAuthority(session_id, project_key, application, sessions_dir, kind);
}

// Neither the event nor the counter goes in, so the events of one authority share this id. The
// kind does, so a launch and a row build with the same session, project and application differ.
std::string LifecycleSessionAuthority::correlation_id() const {
  PartsDigest digest;
  digest.part("velmora_lifecycle_correlation.v1");
  digest.part(session_id_);
  digest.part(project_key_);
  digest.part(application_name_);
  digest.part(kind_ == Kind::Launch ? "launch" : "row-build");
  return "lifecycle-correlation-" + digest.hex();
}

// An event without a project root or application name is refused. Roots are compared by readiness
// key rather than by text, and the name is trimmed as it was when claimed. A launch authority
// accepts any publishable shape, a row build only events from the build monitor.
bool LifecycleSessionAuthority::permits(const MonitoringEvent& event) const {
  if (!event.project_root || process_scan::readiness_project_key(*event.project_root) != project_key_) return false;
  if (!event.application_name || text::trim(*event.application_name) != application_name_) return false;
  if (!is_publishable_lifecycle_shape(event.source, event.event_type, event.level)) return false;
  return kind_ == Kind::Launch || event.source == kIdeBuildMonitorSource;
}

// Shared by both kinds of event id, so the order of the parts is fixed: changing it changes every
// id. The event's timestamp is left out, so the same event raised again at another time yields the
// same bytes.
std::string LifecycleSessionAuthority::event_digest_prefix_input(const MonitoringEvent& event) const {
  std::string bytes;
  const auto part = [&](std::string_view text) {
    bytes.append(text);
    bytes.push_back('\0');
  };
  const auto optional_part = [&](const std::optional<std::string>& text) { part(text ? *text : std::string()); };
  part("velmora_lifecycle_event.v1");
  part(session_id_);
  part(project_key_);
  part(application_name_);
  part(event.source);
  part(event.message);
  optional_part(event.project_name);
  optional_part(event.project_root);
  optional_part(event.application_name);
  optional_part(event.log_path);
  optional_part(event.correlation_id);
  optional_part(event.details);
  part(bridge::variant_name(event.event_type));
  part(bridge::variant_name(event.level));
  return bytes;
}

// The counter gives two identical events different ids, so calling this again for a retry would
// make a new event; event_id_for_retry_identity serves that case.
std::string LifecycleSessionAuthority::allocate_event_id(const MonitoringEvent& event) const {
  const std::uint64_t n = sequence_->fetch_add(1);
  PartsDigest digest;
  digest.raw(event_digest_prefix_input(event));
  char little_endian[8];
  // Low byte first on any machine: n = 258 gives the bytes 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) little_endian[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  digest.raw(std::string_view(little_endian, 8));
  return "lifecycle-" + digest.hex();
}

// Uses no counter: the same event with the same retry identity gets the same id each time. The
// "retry-identity" part sets this input apart from the counter's eight bytes.
std::string LifecycleSessionAuthority::event_id_for_retry_identity(const MonitoringEvent& event,
                                                                   std::string_view retry_identity) const {
  PartsDigest digest;
  digest.raw(event_digest_prefix_input(event));
  digest.part("retry-identity");
  digest.raw(retry_identity);
  return "lifecycle-" + digest.hex();
}

// Takes no lock itself; claim calls it while holding the session lock. Files that cannot be read
// or parsed, or have another schema, stay in place and do not count towards the limit.
Status prune_lifecycle_session_claims(const std::filesystem::path& sessions_dir, std::uint64_t now_unix_ms) {
  const auto entries = TRY(record_files::bounded_listing(sessions_dir, SIZE_MAX, ""));
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> kept;
  for (const auto& entry : entries) {
    if (entry.type != record_files::EntryType::regular) continue;
    const std::string name = text::lossy_utf8(entry.name);
    // The lock file and the cleanup stamp begin with a dot, so this test passes over them.
    if (name.size() < 8 || !name.starts_with("session-") || !name.ends_with(".json")) continue;
    auto bytes = record_files::read_bounded(entry.path, kClaimReadLimit, "unsafe");
    if (!bytes || !*bytes) continue;
    const auto stamp = parse_claim_timestamp(**bytes);
    if (!stamp || stamp->schema_version != kClaimSchema) continue;
    if (is_stale(stamp->created_at_unix_ms, now_unix_ms)) {
      ::unlink(entry.path.c_str());
      continue;
    }
    kept.emplace_back(stamp->created_at_unix_ms, entry.path);
  }
  if (kept.size() > kClaimsKept) {
    // Pairs sort by creation time first, so the oldest come to the front. With 4,097 kept, the
    // loop removes entries 0 and 1.
    std::sort(kept.begin(), kept.end());
    for (std::size_t i = 0; i + kClaimsKept < kept.size(); ++i) ::unlink(kept[i].second.c_str());
  }
  return ok();
}

// A stamp that is missing, too long or not a plain decimal number means cleanup is due, so a
// damaged stamp cannot hold it back.
bool lifecycle_claim_cleanup_is_due(const std::filesystem::path& stamp, std::uint64_t now_unix_ms) {
  struct stat st {};
  if (::stat(stamp.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 32) return true;
  platform::UniqueFd fd(::open(stamp.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return true;
  // One byte more than the limit, so a file that grew after the stat shows up as a read of 33.
  char buffer[33];
  const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  if (got < 0 || got > 32) return true;
  const std::string_view bytes(buffer, static_cast<std::size_t>(got));
  if (!text::is_valid_utf8(bytes)) return true;
  std::string_view digits = text::trim(bytes);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return true;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return true;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying: 18446744073709551615 still passes, while a last digit of 6 would
    // overflow and is rejected.
    if (value > (UINT64_MAX - digit) / 10) return true;
    value = value * 10 + digit;
  }
  // A stamp from the future counts as age 0 instead of wrapping to a huge age.
  const std::uint64_t age = now_unix_ms > value ? now_unix_ms - value : 0;
  return age > kLifecycleCleanupPeriodMillis - 1;
}

Status record_lifecycle_claim_cleanup(const std::filesystem::path& stamp, std::uint64_t now_unix_ms) {
  platform::UniqueFd fd(::open(stamp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return VelmoraError::io_last();
  TRY(write_fully(fd.get(), fmt::format("{}\n", now_unix_ms)));
  if (::fdatasync(fd.get()) != 0) return VelmoraError::io_last();
  return ok();
}

}  // namespace velmora::monitoring
