#include "jps_capability/reader_compatibility.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <ranges>

#include "digest/sha256.hpp"
#include "jps_capability/controller_cache_files.hpp"
#include "jps_capability/jar_entry.hpp"
#include "jps_state/private_files.hpp"
#include "jps_records/status_records.hpp"
#include "json/fields.hpp"
#include "paths/display.hpp"
#include "platform/unique_fd.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"
#include "zip/records.hpp"

namespace velmora::headless_jps::reader_compatibility {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProviderLabel = "reader provider";
constexpr std::string_view kArtifactLabel = "reader artifact";

// ZIP's DOS date of 1980-01-01 (year 0, month 1, day 1); the time 00:00:00 is 0.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// The version that made the entry: Unix (3) in the high byte, ZIP 2.0 in the low one, so readers
// take the external attributes as a Unix mode.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;
constexpr std::uint16_t kNeededVersion = 20;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint32_t kRegularFileMode = S_IFREG | 0600;

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

constexpr auto kEditFields =
    json::record<Edit>("struct Edit", json::required("offset", &Edit::offset), json::required("remove", &Edit::remove),
                       json::required("insert", &Edit::insert));
constexpr auto kRecipeFields =
    json::record<Recipe>("struct Recipe", json::required("source_sha256", &Recipe::source_sha256),
                         json::required("target_sha256", &Recipe::target_sha256),
                         json::required("edits", &Recipe::edits, json::list_of(kEditFields)));

Result<std::vector<Recipe>> decode_recipes(std::string_view recipe_text) {
  return json::read_document(recipe_text,
                             [](const json::Value& value) { return json::list_of(kRecipeFields).read(value); });
}

// Raw deflate (no zlib header), as a ZIP entry holds it.
Result<std::string> raw_deflate(std::string_view data) {
  z_stream stream{};
  if (const int status = deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      status != Z_OK) {
    return fail(zError(status));
  }
  const std::unique_ptr<z_stream, int (*)(z_stream*)> owned(&stream, deflateEnd);
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (const int status = deflate(&stream, Z_FINISH); status != Z_STREAM_END) {
    return fail(stream.msg != nullptr ? stream.msg : zError(status == Z_OK ? Z_BUF_ERROR : status));
  }
  out.resize(stream.total_out);
  return out;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(os_error_text(errno));
    if (written == 0) return fail(os_error_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

}  // namespace

Result<std::string> derive_with_recipe(std::string_view unpatched, std::string_view recipe_text) {
  if (unpatched.size() > MAX_CLASS_BYTES) return fail("Zedorizid reader class exceeds its safety bound");
  const std::string digest = digest::sha256_hex(unpatched);
  const std::vector<Recipe> recipes = TRY(decode_recipes(recipe_text));
  const Recipe* recipe = nullptr;
  for (const Recipe& candidate : recipes) {
    if (candidate.source_sha256 == digest) {
      recipe = &candidate;
      break;
    }
  }
  if (recipe == nullptr) return fail("unsupported Zedorizid diagnostic reader class identity");

  std::string out;
  std::uint64_t cursor = 0;
  for (const Edit& edit : recipe->edits) {
    if (edit.remove > UINT64_MAX - edit.offset || edit.offset < cursor ||
        edit.offset + edit.remove > unpatched.size()) {
      return fail("invalid embedded reader correction range");
    }
    auto inserted = text::decode_hex(edit.insert);
    if (!inserted) return fail(std::move(inserted.error()));
    if (out.size() + (edit.offset - cursor) + inserted->size() > MAX_CLASS_BYTES) {
      return fail("derived reader class exceeds its safety bound");
    }
    out.append(unpatched.substr(cursor, edit.offset - cursor));
    out += *inserted;
    cursor = edit.offset + edit.remove;
  }
  out.append(unpatched.substr(cursor));
  if (out.size() > MAX_CLASS_BYTES || digest::sha256_hex(out) != recipe->target_sha256) {
    return fail("derived Zedorizid reader class hash mismatch");
  }
  return out;
}

Result<std::string> derive(std::string_view unpatched) { return derive_with_recipe(unpatched, reader_recipe()); }

Result<std::string> archive(std::string_view corrected) {
  const std::string compressed = TRY(raw_deflate(corrected));
  const auto crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(corrected.data()), static_cast<uInt>(corrected.size())));
  zip::LocalHeader local;
  local.version_needed = kNeededVersion;
  local.flags = 0;  // no descriptor, no encryption
  local.method = kDeflated;
  local.date = kDosDate;
  local.crc32 = crc;
  local.compressed_size = static_cast<std::uint32_t>(compressed.size());
  local.uncompressed_size = static_cast<std::uint32_t>(corrected.size());
  local.name_length = static_cast<std::uint16_t>(PROVIDER_CLASS_ENTRY.size());
  std::string out;
  zip::append_local_header(out, local);
  out += PROVIDER_CLASS_ENTRY;
  out += compressed;

  zip::CentralHeader central = zip::central_header_of(local);
  central.made_by = kMadeByUnix;
  central.external_attributes = kRegularFileMode << 16;
  central.local_header_offset = 0;
  zip::EndRecord end;
  end.directory_offset = static_cast<std::uint32_t>(out.size());
  zip::append_central_header(out, central);
  out += PROVIDER_CLASS_ENTRY;
  end.directory_size = static_cast<std::uint32_t>(out.size() - end.directory_offset);
  end.disk_entries = 1;
  end.total_entries = 1;
  zip::append_end_record(out, end);
  if (out.size() > MAX_ARCHIVE_BYTES) return fail("reader artifact exceeds its safety bound");
  return out;
}

Result<std::optional<Correction>> resolve_with_recipe(const std::vector<fs::path>& classpath,
                                                      const std::atomic<bool>& stop, rt::Deadline deadline,
                                                      std::string_view recipe_text) {
  if (classpath.size() > MAX_CLASSPATH_ENTRIES) return fail("reader correction classpath exceeds its safety bound");
  std::optional<Correction> correction;
  // Every entry is read, also after the provider was found, so a second provider is refused.
  for (const fs::path& entry : classpath) {
    if (stop.load(std::memory_order_acquire) || deadline.passed()) {
      return fail("reader correction preparation stopped or timed out");
    }
    const OpenedStableFile jar =
        TRY(open_stable_fingerprint_file(entry, kProviderLabel, MAX_PROVIDER_JAR_BYTES, false));
    const std::optional<std::string> unpatched = TRY(jar_entry::read(entry, PROVIDER_CLASS_ENTRY, MAX_CLASS_BYTES));
    TRY(validate_stable_fingerprint_file(jar.descriptor.get(), entry, kProviderLabel, jar.revision));
    if (!unpatched) continue;
    if (correction) return fail("ambiguous Zedorizid diagnostic reader provider");
    const std::string corrected = TRY(derive_with_recipe(*unpatched, recipe_text));
    correction = Correction{TRY(archive(corrected)), entry, jar.revision};
  }
  return correction;
}

Result<std::optional<Correction>> resolve(const std::vector<fs::path>& classpath, const std::atomic<bool>& stop,
                                          rt::Deadline deadline) {
  return resolve_with_recipe(classpath, stop, deadline, reader_recipe());
}

Status publish(const fs::path& cache_directory, const std::optional<std::string>& archive) {
  if (!archive) return ok();
  const fs::path path = cache_directory / ARTIFACT_FILE_NAME;
  {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(fmt::format("cannot create private reader artifact: {}", os_error_text(errno)));
    TRY(write_all(fd.get(), *archive));
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
    TRY(validate_private_open_file(fd.get(), path, kArtifactLabel));
  }
  return verify(cache_directory, archive);
}

Status verify(const fs::path& cache_directory, const std::optional<std::string>& archive) {
  const platform::UniqueFd directory = TRY(open_private_directory_chain(cache_directory, false));
  TRY(validate_controller_cache_directory(cache_directory));
  struct stat opened {};
  if (::fstat(directory.get(), &opened) != 0) return fail(os_error_text(errno));
  const fs::path path = cache_directory / ARTIFACT_FILE_NAME;
  if (archive) {
    const std::string bytes = TRY(read_private_controller_cache_file(path, kArtifactLabel, MAX_ARCHIVE_BYTES));
    if (bytes != *archive) return fail("private reader artifact identity mismatch");
  } else {
    struct stat artifact {};
    if (::lstat(path.c_str(), &artifact) == 0 || errno != ENOENT) return fail("unexpected private reader artifact");
  }
  // A directory replaced while it was read would have given another directory's artifact.
  struct stat now {};
  if (::lstat(cache_directory.c_str(), &now) != 0) return fail(os_error_text(errno));
  if (S_ISLNK(now.st_mode) || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    return fail("reader artifact directory changed during verification");
  }
  return ok();
}

Status configure_builder(std::vector<std::string>& builder_arguments, const fs::path& cache_directory,
                         const std::optional<Correction>& correction) {
  if (!correction) return verify(cache_directory, std::nullopt);
  TRY(verify(cache_directory, correction->archive));
  {
    // The JAR the correction was derived from, unchanged since then.
    const OpenedStableFile jar =
        TRY(open_stable_fingerprint_file(correction->provider, kProviderLabel, MAX_PROVIDER_JAR_BYTES, false));
    TRY(validate_stable_fingerprint_file(jar.descriptor.get(), correction->provider, kProviderLabel,
                                         correction->provider_revision));
  }
  std::size_t matches = 0;
  std::size_t entry_point = 0;
  for (std::size_t index = 0; index < builder_arguments.size(); ++index) {
    if (builder_arguments[index] == BUILD_MAIN_ENTRY_POINT) {
      ++matches;
      entry_point = index;
    }
  }
  if (matches != 1) return fail("reader correction lost exact BuildMain entrypoint");
  if (entry_point == 0) return fail("reader correction lost builder classpath");
  std::string& classpath = builder_arguments[entry_point - 1];

  std::vector<fs::path> entries;
  for (const auto part : std::views::split(std::string_view(classpath), ':')) {
    entries.emplace_back(std::string_view(part.begin(), part.end()));
  }
  bool listed = false;
  for (const fs::path& entry : entries) {
    if (entry.filename() == ARTIFACT_FILE_NAME) return fail("reader correction provider classpath drift");
    listed = listed || same_path_components(entry, correction->provider);
  }
  if (!listed) return fail("reader correction provider classpath drift");

  const fs::path artifact = cache_directory / ARTIFACT_FILE_NAME;
  if (artifact.native().find(':') != std::string::npos) {
    return fail(fmt::format("cannot encode reader classpath: entry `{}` contains the path-list separator `:`",
                            paths::display(artifact)));
  }
  std::string joined = artifact.native();
  for (const fs::path& entry : entries) {
    joined += ':';
    joined += entry.native();
  }
  if (!text::is_valid_utf8(joined)) return fail("reader classpath is not UTF-8");
  classpath = std::move(joined);
  return ok();
}

}  // namespace velmora::headless_jps::reader_compatibility
