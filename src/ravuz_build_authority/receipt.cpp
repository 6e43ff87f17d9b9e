/*
 * Ties a project's compiled outputs to the identity they were built from, through one receipt file
 * on disk. record writes it, read returns it for a matching identity and invalidate removes it;
 * each leaves the work to its _inner function and wraps a failure with unavailable. All three
 * reach the storage directory through open_storage, work relative to the descriptor it gives and
 * check with validate_directory that the path still names that directory. record and read prove
 * the identity current at the start and again before they publish or return, since the inputs may
 * change in between.
 */
#include "ravuz_build_authority/receipt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "json/decode.hpp"
#include "json/parse.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "text/hex.hpp"

namespace velmora::ravuz_build_authority {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// Limit in bytes for writing and reading alike, so record_inner can't leave a receipt that
// read_inner would refuse for its size.
constexpr std::size_t kBound = 32768;
constexpr const char* kReceiptName = "ravuz-build-authority.json";
// Directories below .idea, outermost first. open_storage recognises the private one by the name
// "velmora", so that name must stay last.
constexpr std::array<const char*, 3> kChain = {"settings", "system", "velmora"};

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }
// One shared error for directories and files that fail the owner or mode check.
const VelmoraError& private_storage() {
  static const VelmoraError error = fail("Build authority storage must be private and owned by this account");
  return error;
}

// Both members name the same directory: fd serves the openat, renameat and unlinkat calls, path
// the lstat and canonical checks.
struct Storage {
  fs::path path;
  UniqueFd fd;
};

// Proves that an open descriptor and a path still mean the same directory, then checks who may
// change it. Called again around each step that matters, because the path can be moved or replaced
// while the descriptor stays open.
Status validate_directory(int fd, const fs::path& path, bool is_private) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return IoError::last();
  // lstat does not follow a final link, so a link put in place of the directory shows up here. The
  // mode is compared too, so a chmod between the two calls also fails.
  if (S_ISLNK(named.st_mode) || !S_ISDIR(opened.st_mode) || !S_ISDIR(named.st_mode) || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino || opened.st_mode != named.st_mode) {
    return fail("Build authority file identity changed");
  }
  std::error_code ec;
  // Catches links higher up in the path, which the lstat above follows without notice.
  if (fs::canonical(path, ec) != path || ec) return fail("Build authority directory is not canonical");
  if (is_private) {
    // The private directory needs exactly 0700. Its parents only have to deny writing to group and
    // others: 0755 & 022 is 0 and passes, 0775 & 022 is 020 and fails.
    if (opened.st_uid != ::geteuid() || (opened.st_mode & 0777) != 0700) return private_storage();
  } else if (opened.st_uid != ::geteuid() || (opened.st_mode & 022) != 0) {
    return fail("Build authority parent directory has unsafe ownership or permissions");
  }
  return ok();
}

int open_dir_at(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Walks from the project root to the storage directory, opening each level relative to the one
// before. Without create, a missing level gives an empty optional, which callers can tell from a
// real error; with create, the levels below .idea are made as needed.
Result<std::optional<Storage>> open_storage(const fs::path& project_root, bool create) {
  struct stat st {};
  // A project root that is itself a link is refused here, before canonical would resolve it.
  if (::lstat(project_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("Build authority requires a real directory");
  std::error_code ec;
  fs::path path = fs::canonical(project_root, ec);
  if (ec) return IoError::from_errno(ec.value());
  UniqueFd current(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) return IoError::last();
  UniqueFd idea(open_dir_at(current.get(), ".idea"));
  path /= ".idea";
  if (!idea) {
    // .idea is not created even with create set: its absence is then an error.
    if (errno == ENOENT && !create) return std::optional<Storage>{};
    return IoError::last();
  }
  TRY(validate_directory(idea.get(), path, false));
  current = std::move(idea);
  for (const char* name : kChain) {
    const bool last = std::string_view(name) == "velmora";
    if (create) {
      // An existing directory is accepted as it is and its mode is not corrected, so a velmora
      // directory with 0755 fails validate_directory below.
      if (::mkdirat(current.get(), name, last ? 0700 : 0755) == 0) {
        // Flushes the parent, which holds the new entry, so that the directory survives a crash.
        TRY(platform::flush_to_storage(current.get()));
      } else if (errno != EEXIST) {
        return IoError::last();
      }
    }
    UniqueFd next(open_dir_at(current.get(), name));
    path /= name;
    if (!next) {
      if (errno == ENOENT && !create) return std::optional<Storage>{};
      return IoError::last();
    }
    TRY(validate_directory(next.get(), path, last));
    current = std::move(next);
  }
  TRY(validate_directory(current.get(), path, true));
  return std::optional<Storage>(Storage{path, std::move(current)});
}

// Requires a regular file with mode 0600, owned by this account and with a single link: a second
// hard link would let the content be changed under another name.
Status require_private_file(const struct stat& st) {
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return private_storage();
  }
  return ok();
}

nlohmann::ordered_json file_identity_json(const FileIdentity& id) {
  nlohmann::ordered_json out;
  out["path"] = id.path.string();
  out["sha256"] = id.sha256;
  out["length"] = id.length;
  out["device"] = id.device;
  out["inode"] = id.inode;
  return out;
}

// ordered_json keeps the order of insertion, so equal arguments give equal bytes. The key names
// must match the lists in read_stored and read_file_identity, which reject unknown keys.
Result<std::string> encode(const BuildAuthorityIdentity& identity, BuildProducer producer,
                           const std::string& generation) {
  nlohmann::ordered_json id;
  id["project_root"] = identity.project_root.string();
  id["application_name"] = identity.application_name;
  id["application"] = file_identity_json(identity.application);
  id["module_name"] = identity.module_name;
  id["module_registry"] = file_identity_json(identity.module_registry);
  id["module"] = file_identity_json(identity.module);
  id["java_home_source"] = identity.java_home_source.string();
  id["java_home"] = identity.java_home.string();
  id["java_release"] = file_identity_json(identity.java_release);
  nlohmann::ordered_json out;
  out["schema"] = 1;
  out["identity"] = std::move(id);
  out["producer"] = std::string(producer_name(producer));
  out["generation"] = generation;
  // dump throws when a string, such as a path, is not valid UTF-8; the exception becomes an
  // ordinary error here.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
}

Status only_fields(const json::Value& value, std::span<const std::string_view> fields) {
  for (const json::Member& member : value.members()) {
    if (std::find(fields.begin(), fields.end(), member.key) == fields.end()) {
      return json::unknown_field(member.value, member.key, fields);
    }
  }
  return ok();
}

// Checks field names and types only. Whether the digest or path makes sense is settled in
// read_inner, where the whole identity must equal the expected one.
Result<FileIdentity> read_file_identity(const json::Value& value) {
  static constexpr std::array<std::string_view, 5> kFields = {"path", "sha256", "length", "device", "inode"};
  const json::Object object = TRY(json::Object::open(value, "struct FileIdentity"));
  TRY(only_fields(value, kFields));
  FileIdentity id;
  id.path = TRY(object.required("path", json::read_string));
  id.sha256 = TRY(object.required("sha256", json::read_string));
  id.length = TRY(object.required("length", json::read_u64));
  id.device = TRY(object.required("device", json::read_u64));
  id.inode = TRY(object.required("inode", json::read_u64));
  return id;
}

// The receipt as decoded. schema, identity and generation are not judged until read_inner compares
// them.
struct StoredReceipt {
  std::uint32_t schema = 0;
  BuildAuthorityIdentity identity;
  BuildProducer producer = BuildProducer::Gradle;
  std::string generation;
};

Result<StoredReceipt> read_stored(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> kFields = {"schema", "identity", "producer", "generation"};
  static constexpr std::array<std::string_view, 9> kIdentity = {"project_root",     "application_name", "application",
                                                                "module_name",      "module_registry",  "module",
                                                                "java_home_source", "java_home",        "java_release"};
  static constexpr std::array<std::string_view, 2> kProducers = {"jps", "gradle"};
  const json::Object object = TRY(json::Object::open(value, "struct StoredReceipt"));
  TRY(only_fields(value, kFields));
  StoredReceipt stored;
  stored.schema = TRY(object.required("schema", json::read_u32));
  const json::Value* id_value = object.find("identity");
  if (id_value == nullptr) return json::missing_field(value, "identity");
  const json::Object id = TRY(json::Object::open(*id_value, "struct BuildAuthorityIdentity"));
  TRY(only_fields(*id_value, kIdentity));
  stored.identity.project_root = TRY(id.required("project_root", json::read_string));
  stored.identity.application_name = TRY(id.required("application_name", json::read_string));
  stored.identity.application = TRY(id.required("application", read_file_identity));
  stored.identity.module_name = TRY(id.required("module_name", json::read_string));
  stored.identity.module_registry = TRY(id.required("module_registry", read_file_identity));
  stored.identity.module = TRY(id.required("module", read_file_identity));
  stored.identity.java_home_source = TRY(id.required("java_home_source", json::read_string));
  stored.identity.java_home = TRY(id.required("java_home", json::read_string));
  stored.identity.java_release = TRY(id.required("java_release", read_file_identity));
  // The value read is cast straight to the enum, where Jps is 0 and Gradle is 1, so kProducers
  // must keep that order.
  stored.producer = static_cast<BuildProducer>(
      TRY(object.required("producer", [](const json::Value& v) { return json::read_variant(v, kProducers); })));
  stored.generation = TRY(object.required("generation", json::read_string));
  return stored;
}

// Writes the receipt under a temporary name and renames it into place, so a reader finds either
// the old receipt or the complete new one. A failure before the rename leaves an earlier receipt
// untouched.
Status record_inner(const BuildAuthorityIdentity& identity, BuildProducer producer) {
  TRY(identity.revalidate_current());
  // The fresh random generation makes two receipts for the same identity and producer differ in
  // their bytes, which is how BuildAuthorityReceipt::revalidate notices a replacement.
  const std::string bytes = TRY(encode(identity, producer, TRY(platform::random_hex(16))));
  if (bytes.size() > kBound) return fail("Build authority receipt exceeds its size bound");
  auto storage = TRY(open_storage(identity.project_root, true));
  if (!storage) return fail("Build authority directory is missing");
  TRY(validate_directory(storage->fd.get(), storage->path, true));
  // The temporary file sits in the same directory as the receipt, because a rename is atomic only
  // within one file system. O_EXCL refuses a name that already exists.
  const std::string temporary = ".ravuz-build-authority-" + TRY(platform::random_hex(16)) + ".tmp";
  UniqueFd file(
      ::openat(storage->fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return IoError::last();
  // TRY inside this lambda returns from the lambda, not from record_inner, so each failure after
  // the file exists still reaches the unlinkat below.
  const auto written = [&]() -> Status {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return IoError::last();
    // The umask can take bits away from the 0600 asked for, so the mode is checked on the file
    // itself.
    TRY(require_private_file(st));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return IoError::last();
      done += static_cast<std::size_t>(n);
    }
    // The content must be on storage before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    TRY(platform::flush_to_storage(file.get()));
    // An input that changed since the first check would make the receipt untrue, so it is checked
    // again before the receipt becomes visible.
    TRY(identity.revalidate_current());
    TRY(validate_directory(storage->fd.get(), storage->path, true));
    if (::renameat(storage->fd.get(), temporary.c_str(), storage->fd.get(), kReceiptName) != 0) return IoError::last();
    return ok();
  }();
  if (!written) {
    ::unlinkat(storage->fd.get(), temporary.c_str(), 0);
    return written;
  }
  // Makes the rename itself durable, as the name is kept in the directory and not in the file.
  TRY(platform::flush_to_storage(storage->fd.get()));
  return validate_directory(storage->fd.get(), storage->path, true);
}

// Returns the receipt only if the file stayed the same during the read and its content matches the
// given identity.
Result<BuildAuthorityReceipt> read_inner(const BuildAuthorityIdentity& identity) {
  TRY(identity.revalidate_current());
  auto storage = TRY(open_storage(identity.project_root, false));
  if (!storage) return fail("Build authority receipt is missing");
  TRY(validate_directory(storage->fd.get(), storage->path, true));
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name; require_private_file then
  // rejects it as not regular.
  UniqueFd file(::openat(storage->fd.get(), kReceiptName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return IoError::last();
  struct stat first {};
  if (::fstat(file.get(), &first) != 0) return IoError::last();
  TRY(require_private_file(first));
  if (static_cast<std::size_t>(first.st_size) > kBound) return fail("Build authority receipt exceeds its size bound");
  // The spare byte exposes growth past the limit: a file that has reached 32769 bytes fills the
  // buffer and fails the done > kBound test.
  std::string bytes(kBound + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::last();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > kBound || done != static_cast<std::size_t>(first.st_size)) {
    return fail("Build authority receipt changed while reading");
  }
  bytes.resize(done);
  struct stat again {};
  struct stat named {};
  const fs::path receipt_path = storage->path / kReceiptName;
  if (::fstat(file.get(), &again) != 0 || ::lstat(receipt_path.c_str(), &named) != 0) return IoError::last();
  // The first stat is compared with a second one of the descriptor, for a change in size or mode,
  // and with one of the path, for a file renamed over the name.
  const auto same = [](const struct stat& a, const struct stat& b) {
    return !S_ISLNK(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mode == b.st_mode;
  };
  if (!same(first, again) || !same(first, named)) return fail("Build authority file identity changed");
  TRY(validate_directory(storage->fd.get(), storage->path, true));
  const StoredReceipt stored = TRY(json::read_document(bytes, read_stored));
  const bool hex = stored.generation.size() == 32 &&
                   std::all_of(stored.generation.begin(), stored.generation.end(), text::is_ascii_hex_digit);
  // Compares all identity fields, down to device and inode, so a build input recreated with the
  // same content still fails. The generation must be 32 hex digits, the text of 16 bytes.
  if (stored.schema != 1 || stored.identity != identity || !hex) {
    return fail("Build authority receipt is invalid or belongs to another runtime");
  }
  TRY(identity.revalidate_current());
  return BuildAuthorityReceipt{identity, std::move(bytes), stored.producer};
}

// Can be called repeatedly: missing storage or a missing receipt counts as success, and no
// directories are created.
Status invalidate_inner(const fs::path& project_root) {
  auto storage = TRY(open_storage(project_root, false));
  if (!storage) return ok();
  TRY(validate_directory(storage->fd.get(), storage->path, true));
  if (::unlinkat(storage->fd.get(), kReceiptName, 0) == 0) {
    // Without this flush a crash could bring the removed receipt back.
    TRY(platform::flush_to_storage(storage->fd.get()));
  } else if (errno != ENOENT) {
    return IoError::last();
  }
  return validate_directory(storage->fd.get(), storage->path, true);
}

}  // namespace

// These names go into the receipt and must match kProducers in read_stored.
std::string_view producer_name(BuildProducer producer) noexcept {
  return producer == BuildProducer::Jps ? "jps" : "gradle";
}

// read repeats all its checks and wraps its own errors, so only the byte comparison is wrapped
// here. A receipt recorded anew for the same identity fails too, because its generation differs.
Status BuildAuthorityReceipt::revalidate() const {
  const BuildAuthorityReceipt current = TRY(ravuz_build_authority::read(identity));
  if (current.bytes != bytes) return unavailable(fail("Build authority receipt was replaced or invalidated"));
  return ok();
}

Status record(const BuildAuthorityIdentity& identity, BuildProducer producer) {
  if (auto done = record_inner(identity, producer); !done) return unavailable(done.error());
  return ok();
}

Result<BuildAuthorityReceipt> read(const BuildAuthorityIdentity& identity) {
  auto receipt = read_inner(identity);
  if (!receipt) return unavailable(receipt.error());
  return receipt;
}

Status invalidate(const fs::path& project_root) {
  if (auto done = invalidate_inner(project_root); !done) return unavailable(done.error());
  return ok();
}

}  // namespace velmora::ravuz_build_authority
