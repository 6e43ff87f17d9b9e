// ChromeDriver provisioning and verification.

#include "webdriver/provisioning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "http/client.hpp"
#include "jar/zip_archive.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "text/text.hpp"
#include "url/url.hpp"
#include "webdriver/cache.hpp"

namespace velmora::webdriver {

namespace {

namespace fs = std::filesystem;

// Places the pinned ChromeDriver binary in the private cache and reports where it lies.
// ensure_release drives the work: it picks the host's pin row, looks for an installed Chrome,
// compares major versions and validates the row before it touches the cache. An existing entry is
// only verified; otherwise the bytes come from a local file or from a downloaded archive that is
// unpacked in memory. Both sources are checked against the binary digest, then published and
// verified again under the final name. The steps share the manager's sources and its normalized
// cache root.
constexpr std::uint64_t kEntryLimit = 67'108'864;
// The sum over all entries may reach 80 MiB, while one entry may have 64 MiB. Two entries of 50
// MiB each pass the first limit and fail this one.
constexpr std::uint64_t kTotalLimit = 83'886'080;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first "N.N.N.N" in the text, each N a run of digits taken whole.
std::optional<std::string> first_dotted_version(std::string_view text) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    if (!is_digit(text[start])) continue;
    std::size_t at = start;
    bool matched = true;
    for (int part = 0; part < 4 && matched; ++part) {
      if (part > 0) {
        if (at >= text.size() || text[at] != '.') {
          matched = false;
          break;
        }
        ++at;
      }
      const std::size_t digits = at;
      while (at < text.size() && is_digit(text[at])) ++at;
      // A part needs at least one digit, so "1..2.3" fails at the second part.
      matched = at > digits;
    }
    // Text after the fourth number is ignored: "1.2.3.4.5" yields 1.2.3.4.
    if (matched) return std::string(text.substr(start, at - start));
  }
  return std::nullopt;
}

// The result is a view into `version` and must not outlive it. Without a dot the whole text counts
// as the major; an empty or non-digit major gives none.
std::optional<std::string_view> major_of(std::string_view version) {
  const auto major = version.substr(0, version.find('.'));
  if (major.empty()) return std::nullopt;
  for (char c : major) {
    if (!is_digit(c)) return std::nullopt;
  }
  return major;
}

// A relative name that stays inside the extraction directory.
bool is_enclosed_name(std::string_view name) {
  // An empty name and an absolute one are refused before the components are examined.
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : paths::components(name)) {
    if (part.kind == paths::ComponentKind::parent || part.kind == paths::ComponentKind::root) return false;
  }
  return true;
}

}  // namespace

// A constructor cannot return a Result, so a bad root is kept as text and ensure_release reports
// it later. Constructing a manager therefore succeeds even with an unusable root.
ChromeDriverManager::ChromeDriverManager(const fs::path& cache_root, ChromeDriverSources sources)
    : sources_(std::move(sources)) {
  auto normalized = normalize_cache_root_path(cache_root);
  if (normalized) {
    cache_root_ = std::move(*normalized);
  } else {
    cache_root_error_ = normalized.error().text();
  }
}

// Resolves the running program through /proc/self/exe, so it works only where that link exists, as
// on Linux. The cache root becomes tools/chromedriver next to the executable.
Result<ChromeDriverManager> ChromeDriverManager::adjacent_to_current_executable(ChromeDriverSources sources) {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return IoError::from_errno(ec.value());
  const auto parent = paths::parent(executable.native());
  if (!parent || parent->empty()) return VelmoraError::message("current executable has no parent directory");
  return ChromeDriverManager(fs::path(*parent) / "tools" / "chromedriver", std::move(sources));
}

// Takes the first candidate that runs and prints a version, so list order is priority and
// CHROME_BINARY comes first. Finding no browser is a success with an empty optional, not an error.
Result<std::optional<InstalledChrome>> detect_installed_chrome(const ChromeDriverSources& sources) {
  std::vector<fs::path> candidates;
  if (const char* configured = std::getenv("CHROME_BINARY"); configured != nullptr && text::is_valid_utf8(configured)) {
    candidates.emplace_back(configured);
  }
  candidates.insert(candidates.end(), sources.chrome_candidates.begin(), sources.chrome_candidates.end());
  for (const auto& candidate : candidates) {
    struct stat st {};
    // A missing candidate or a dangling link is simply passed over.
    if (::stat(candidate.c_str(), &st) != 0) continue;
    // Looks at the name itself and overwrites `st`, so a symbolic link fails the regular-file test
    // below even when its target is a regular file. A failure here, right after stat succeeded,
    // ends the search with an error.
    if (::lstat(candidate.c_str(), &st) != 0) return IoError::last();
    if (!S_ISREG(st.st_mode)) continue;
    auto command = process::credential_free_std_command(candidate.string());
    command.argv.emplace_back("--version");
    const auto label = paths::display(candidate);
    // A failure of the run itself ends the whole detection; only a nonzero exit status or output
    // without a version moves on to the next candidate.
    auto output = TRY(process::run_std_command_bounded(std::move(command), label, 16'384));
    if (output.status != 0) continue;
    // Standard output is searched before standard error. The newline keeps digits at the end of
    // one from joining digits at the start of the other.
    auto version = first_dotted_version(output.stdout_text + "\n" + output.stderr_text);
    if (!version) continue;
    return std::optional<InstalledChrome>{InstalledChrome{candidate, std::move(*version)}};
  }
  return std::optional<InstalledChrome>{};
}

Status ensure_compatible_chrome_major(std::string_view installed, std::string_view pinned) {
  const auto installed_major = major_of(installed);
  if (!installed_major)
    return VelmoraError::message(fmt::format("installed Chrome version `{}` is malformed", installed));
  const auto pinned_major = major_of(pinned);
  if (!pinned_major) return VelmoraError::message(fmt::format("pinned ChromeDriver version `{}` is malformed", pinned));
  if (*installed_major != *pinned_major) {
    return VelmoraError::message(fmt::format(
        "ChromeDriver browser automation is unavailable: installed Chrome major {} does not match build-pinned "
        "ChromeDriver major {}; update Velmora",
        *installed_major, *pinned_major));
  }
  return ok();
}

// The braces fill the result by position, so the order here must follow the field order of
// ChromeDriverInstall.
ChromeDriverInstall install_from_release(const PinnedChromeDriverRelease& release, const fs::path& install_dir,
                                         const fs::path& binary, bool downloaded) {
  return {release.version, release.url, install_dir, binary, downloaded, release.platform};
}

// Order matters: the pin and browser checks come before any directory is created, so a refused
// release leaves the disk untouched.
Result<ChromeDriverInstall> ChromeDriverManager::ensure_release() const {
  const auto& pins = sources_.pins;
  // Without any pin for this platform there is nothing to check the browser against.
  std::optional<PinnedChromeDriverRelease> release;
  // Takes the first row for the host whatever its version, so with several rows for one platform
  // the table order would decide.
  for (const auto& row : pins.rows) {
    if (row.platform == pins.host) {
      release = row;
      break;
    }
  }
  // Runs even when no row was found, because the error below names the installed version.
  const auto installed = TRY(detect_installed_chrome(sources_));
  if (!release) {
    return unavailable_error(pins.host, installed ? std::optional<std::string_view>(installed->version) : std::nullopt);
  }
  // Without an installed browser there is no major to compare, and provisioning goes on.
  if (installed) TRY(ensure_compatible_chrome_major(installed->version, release->version));
  TRY(validate_pinned_release(pins, *release));
  if (!cache_root_) return VelmoraError::message("ChromeDriver cache root is unavailable: " + cache_root_error_);
  const fs::path install_dir = *cache_root_ / std::string(platform_text(release->platform)) / release->version;
  const fs::path binary = install_dir / std::string(binary_file_name(release->platform));
  // The root gets its own call because the tree function makes private only the components it
  // creates and the final path. A root that already existed would otherwise keep its old mode.
  TRY(ensure_private_directory_tree(*cache_root_));
  TRY(ensure_private_directory_tree(install_dir));
  struct stat st {};
  // lstat does not follow links, so a link under this name counts as an existing entry and has to
  // pass verification.
  if (::lstat(binary.c_str(), &st) == 0) {
    // An entry that fails verification ends the call with its error. It is not fetched again,
    // since publishing never replaces an existing entry.
    TRY(verify_chromedriver_binary(binary, release->binary_sha256));
    return install_from_release(*release, install_dir, binary, false);
  }
  // errno still belongs to the lstat above; do not put a call in between. Only a missing file
  // leads to provisioning, while something like a permission error is returned.
  if (errno != ENOENT) return IoError::last();
  std::string bytes;
  if (release->source_path) {
    bytes = TRY(copy_distribution_binary(*release));
  } else {
    const auto archive = TRY(download_pinned_archive(*release));
    bytes = TRY(extract_verified_binary(archive, release->platform, release->archive_sha256, release->binary_sha256));
  }
  TRY(publish_verified_binary(binary, bytes, release->binary_sha256));
  // The publish step checked bytes in memory; this checks the file that now carries the name, with
  // its owner, mode and digest.
  TRY(verify_chromedriver_binary(binary, release->binary_sha256));
  // The flag is true for a local copy too: it tells a newly published entry from one that was
  // already cached.
  return install_from_release(*release, install_dir, binary, true);
}

// The caller must have checked that source_path is set, because it is dereferenced at once.
Result<std::string> ChromeDriverManager::copy_distribution_binary(const PinnedChromeDriverRelease& release) const {
  const fs::path& source = *release.source_path;
  // O_NOFOLLOW makes a link as the last component fail, and O_NONBLOCK keeps a FIFO from blocking
  // the open before the type check below can refuse it.
  platform::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return IoError::last();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxChromeDriverBinaryBytes) {
    return VelmoraError::message(fmt::format("ChromeDriver binary `{}` has an unsafe size", paths::display(source)));
  }
  auto bytes = TRY(platform::read_descriptor_bytes(fd.get(), kMaxChromeDriverBinaryBytes));
  // The file may grow after fstat, so the bytes actually read are measured again.
  if (bytes.size() > kMaxChromeDriverBinaryBytes) {
    return VelmoraError::message("ChromeDriver binary payload has an unsafe size");
  }
  // The digest covers the very bytes that are returned, so a later change to the source file
  // cannot reach the cache through them.
  TRY(verify_sha256(bytes, release.binary_sha256, "ChromeDriver binary"));
  return bytes;
}

// Repeats the row validation that ensure_release made, so the address is tied to the table for
// every caller.
Result<std::string> ChromeDriverManager::download_pinned_archive(const PinnedChromeDriverRelease& release) const {
  TRY(validate_pinned_release(sources_.pins, release));
  http::ClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.total_timeout = std::chrono::seconds(60);
  settings.ca_file = sources_.ca_file;
  auto exchange = http::Exchange::open(settings);
  if (!exchange) {
    return VelmoraError::message("trusted ChromeDriver HTTP client is unavailable: http error: " +
                                 exchange.error().text);
  }
  auto parsed = url::parse_url(release.url);
  if (!parsed) {
    return VelmoraError::message("failed to download pinned ChromeDriver archive: " + parsed.error().text());
  }
  // The trusted client speaks HTTPS only.
  if (parsed->scheme != "https") {
    return VelmoraError::message("failed to download pinned ChromeDriver archive: URL scheme is not allowed");
  }
  http::Request request;
  request.url = parsed->href();
  request.headers.push_back({"User-Agent", "Velmora/1.0 pinned-chromedriver"});
  request.skip_redirect_body = true;
  auto response = exchange->perform(request, static_cast<std::size_t>(kMaxChromeDriverArchiveBytes));
  if (!response)
    return VelmoraError::message("failed to download pinned ChromeDriver archive: " + response.error().text);
  // A redirect status that comes back is refused like every other status but 200.
  if (response->status != 200) {
    return VelmoraError::message("pinned ChromeDriver archive request returned HTTP " +
                                 http::status_text(response->status));
  }
  if (request.url != release.url) return VelmoraError::message("pinned ChromeDriver archive response URL changed");
  // A Content-Length header, if present, is quoted as the declared size; without one the message
  // can only say that the limit was passed.
  if (response->body_state == http::BodyState::over_limit) {
    if (const std::string* declared = response->header("Content-Length")) {
      return VelmoraError::message(fmt::format("ChromeDriver archive is {} bytes, above the {} byte limit",
                                               text::trim(*declared), kMaxChromeDriverArchiveBytes));
    }
    return VelmoraError::message(
        fmt::format("ChromeDriver archive download exceeded {} bytes", kMaxChromeDriverArchiveBytes));
  }
  if (response->body_state == http::BodyState::read_failed) {
    return VelmoraError::message("failed to read pinned ChromeDriver archive: the transfer ended early");
  }
  if (response->body.empty()) return VelmoraError::message("pinned ChromeDriver archive response was empty");
  return std::move(response->body);
}

// Works in memory and writes no file. The archive digest is checked before the ZIP is opened, so
// the parser only sees bytes that match the pin.
Result<std::string> extract_verified_binary(std::string_view archive, ChromeDriverPlatform platform,
                                            std::string_view archive_pin, std::string_view binary_pin) {
  if (archive.size() > kMaxChromeDriverArchiveBytes) {
    return VelmoraError::message(fmt::format("ChromeDriver archive exceeds {} bytes", kMaxChromeDriverArchiveBytes));
  }
  TRY(verify_sha256(archive, archive_pin, "ChromeDriver archive"));
  auto zip = jar::ZipArchive::open(archive);
  if (!zip) return VelmoraError::message("failed to open ChromeDriver ZIP archive: " + zip.error().text());
  const auto count = zip->size();
  if (count < 1 || count > 8) {
    return VelmoraError::message(fmt::format("ChromeDriver ZIP contains {} entries; expected at most 8", count));
  }
  // For Win64 this is chromedriver-win64/chromedriver.exe, for MacArm64
  // chromedriver-mac-arm64/chromedriver. The entry name must equal it exactly, case included.
  const std::string expected = fmt::format("chromedriver-{}/{}", platform_text(platform), binary_file_name(platform));
  std::uint64_t total = 0;
  std::optional<std::string> binary;
  // Goes through all entries even after the binary is found, so a second copy or a bad later entry
  // still fails the archive.
  for (std::uint64_t index = 0; index < count; ++index) {
    auto entry = zip->stat(index);
    if (!entry) {
      return VelmoraError::message(
          fmt::format("failed to read ChromeDriver ZIP entry {}: {}", index, entry.error().text()));
    }
    // The mask keeps the file-type bits, and 0120000 is the type of a symbolic link. An entry
    // without a Unix mode cannot be recognized as a link here.
    const bool symlink = entry->unix_mode && (*entry->unix_mode & 0170000) == 0120000;
    if (!is_enclosed_name(entry->name) || symlink) {
      return VelmoraError::message(fmt::format("ChromeDriver ZIP entry `{}` has an unsafe type or path", entry->name));
    }
    if (entry->size > kEntryLimit) {
      return VelmoraError::message(fmt::format("ChromeDriver ZIP entry `{}` exceeds the per-entry limit", entry->name));
    }
    // Cannot overflow: the total is at most 80 MiB before the addition and one entry adds at most
    // 64 MiB.
    total += entry->size;
    if (total > kTotalLimit) return VelmoraError::message("ChromeDriver ZIP exceeds the total uncompressed size limit");
    if (entry->name != expected) continue;
    // `binary` doubles as the mark that the name was already seen, so a duplicate is an error
    // rather than a silent replacement.
    if (binary || entry->is_directory || entry->size == 0) {
      return VelmoraError::message("ChromeDriver ZIP does not contain one regular expected binary");
    }
    // A regular file has type 0100000, which shares no bit with this mask: mode 0100755 passes, a
    // directory's 0040755 does not. A mode without type bits passes too.
    if (entry->unix_mode && (*entry->unix_mode & 070000) != 0) {
      return VelmoraError::message("ChromeDriver ZIP binary entry is not a regular file");
    }
    auto bytes = zip->read(index, kEntryLimit + 1);
    if (!bytes) return bytes.error();
    // The size limits above were applied to the size the entry declares, so the unpacked length
    // must equal it before the digest is taken.
    if (bytes->size() != entry->size || bytes->size() > kEntryLimit) {
      return VelmoraError::message("ChromeDriver ZIP binary size changed while it was read");
    }
    TRY(verify_sha256(*bytes, binary_pin, "ChromeDriver binary"));
    binary = std::move(*bytes);
  }
  if (!binary)
    return VelmoraError::message(fmt::format("ChromeDriver ZIP does not contain exact entry `{}`", expected));
  return std::move(*binary);
}

}  // namespace velmora::webdriver
