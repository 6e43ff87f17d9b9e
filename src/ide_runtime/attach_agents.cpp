#include "ide_runtime/attach_agents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "platform/temp_root.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "text/text.hpp"
#include "zip/records.hpp"

namespace velmora::ide_runtime {
namespace embedded {
std::string_view VelmoraPowerSaveAttacher();
std::string_view VelmoraPowerSaveAgentV2();
std::string_view VelmoraBuildCancelObserverAttacher();
std::string_view VelmoraBuildCancelObserverAgentV1();
std::string_view VelmoraIdeMonitoringAgentV2();
}  // namespace embedded

std::string_view power_save_attacher_source() { return embedded::VelmoraPowerSaveAttacher(); }
std::string_view power_save_agent_source() { return embedded::VelmoraPowerSaveAgentV2(); }
std::string_view build_cancel_observer_attacher_source() { return embedded::VelmoraBuildCancelObserverAttacher(); }
std::string_view build_cancel_observer_agent_v1_source() { return embedded::VelmoraBuildCancelObserverAgentV1(); }
std::string_view ide_monitoring_agent_v2_source() { return embedded::VelmoraIdeMonitoringAgentV2(); }

namespace {

constexpr std::string_view kObserverManifest =
    "Manifest-Version: 1.0\nAgent-Class: velmora.monitor.VelmoraIdeMonitoringAgentV2\n"
    "Can-Redefine-Classes: false\nCan-Retransform-Classes: false\n\n";
constexpr std::string_view kPowerSaveManifest =
    "Manifest-Version: 1.0\nAgent-Class: velmora.power.VelmoraPowerSaveAgentV2\n"
    "Boot-Class-Path: zedorizid-power-save-agent.jar\nCan-Redefine-Classes: false\nCan-Retransform-Classes: false\n\n";

Result<std::string> deflate_raw(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return ZipError{"deflate initialisation failed"};
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return ZipError{"deflate failed"};
  return out;
}

// A ZIP archive of deflated entries, each dated 1980-01-01 00:00:00; with a Unix mode the entries
// are marked as made on Unix with that mode, without one they carry no permissions at all.
Result<std::string> zip_archive(const std::vector<std::pair<std::string, std::string>>& entries,
                                std::optional<std::uint32_t> unix_mode) {
  constexpr std::uint32_t kDosDate = (0u << 9) | (1u << 5) | 1u;
  std::string archive;
  std::string directory;
  for (const auto& [name, data] : entries) {
    const auto compressed = TRY(deflate_raw(data));
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    zip::LocalHeader local;
    local.version_needed = 20;
    local.flags = 0x0800;  // UTF-8 names
    local.method = 8;
    local.date = kDosDate;
    local.crc32 = crc;
    local.compressed_size = static_cast<std::uint32_t>(compressed.size());
    local.uncompressed_size = static_cast<std::uint32_t>(data.size());
    local.name_length = static_cast<std::uint16_t>(name.size());
    zip::CentralHeader central = zip::central_header_of(local);
    central.made_by = unix_mode ? (3u << 8) | 20u : 20u;  // made by Unix, or by DOS
    central.external_attributes = unix_mode ? (0100000u | *unix_mode) << 16 : 0u;
    central.local_header_offset = static_cast<std::uint32_t>(archive.size());
    zip::append_local_header(archive, local);
    archive += name;
    archive += compressed;
    zip::append_central_header(directory, central);
    directory += name;
  }
  zip::EndRecord end;
  end.disk_entries = static_cast<std::uint16_t>(entries.size());
  end.total_entries = end.disk_entries;
  end.directory_size = static_cast<std::uint32_t>(directory.size());
  end.directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  zip::append_end_record(archive, end);
  return archive;
}

}  // namespace

Result<std::string> build_cancel_observer_agent_options(std::string_view evidence_path, std::string_view result_path,
                                                        std::span<const RetiredDebugCategory> retired) {
  for (const auto path : {evidence_path, result_path}) {
    if (path.find_first_of("\r\n") != std::string_view::npos) {
      return VelmoraError::message("IDE monitoring helper paths must not contain newlines");
    }
  }
  std::map<std::string, std::set<std::string>> by_level{{"DEBUG", {}}, {"TRACE", {}}, {"ALL", {}}};
  for (const auto& category : retired) {
    if (category.name.find_first_of("\r\n,") != std::string::npos) {
      return VelmoraError::message(
          fmt::format("IDEA debug log category `{}` cannot be passed to the live logging helper", category.name));
    }
    by_level[category.level].insert(category.name);
  }
  const auto joined = [&](const char* level) {
    std::string out;
    for (const auto& name : by_level[level]) {
      if (!out.empty()) out.push_back(',');
      out += name;
    }
    return out;
  };
  return fmt::format("{}\n{}\n{}\n{}\n{}", evidence_path, result_path, joined("DEBUG"), joined("TRACE"), joined("ALL"));
}

namespace {

// One agent JAR: created (or truncated) first, then its manifest and every ".class" file of
// `classes_directory`, in path order. `subject` names the helper in the messages.
Status write_agent_jar(const std::filesystem::path& jar, const std::filesystem::path& classes_directory,
                       std::string_view package, std::string_view manifest, std::string_view subject,
                       std::optional<std::uint32_t> unix_mode) {
  platform::UniqueFd fd(::open(jar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return VelmoraError::io_last();
  std::error_code ec;
  std::filesystem::directory_iterator it(classes_directory, ec);
  if (ec) return IoError::from_errno(ec.value());
  std::vector<std::filesystem::path> classes;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".class") classes.push_back(it->path());
  }
  std::sort(classes.begin(), classes.end());
  if (classes.empty()) {
    return VelmoraError::message(fmt::format("failed to package {}: no compiled agent classes found in `{}`", subject,
                                             paths::display(classes_directory)));
  }
  std::vector<std::pair<std::string, std::string>> entries{{"META-INF/MANIFEST.MF", std::string(manifest)}};
  for (const auto& path : classes) {
    const auto name = path.filename().native();
    if (!text::is_valid_utf8(name)) {
      return VelmoraError::message(
          fmt::format("failed to package {} class `{}`: invalid UTF-8 file name", subject, paths::display(path)));
    }
    platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return VelmoraError::io_last();
    std::string bytes;
    char buffer[65'536];
    while (true) {
      const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return VelmoraError::io_last();
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    entries.emplace_back(fmt::format("{}/{}", package, name), std::move(bytes));
  }
  return platform::write_all(fd.get(), TRY(zip_archive(entries, unix_mode)));
}

}  // namespace

Status write_build_cancel_observer_agent_jar(const std::filesystem::path& jar,
                                             const std::filesystem::path& helper_directory) {
  return write_agent_jar(jar, helper_directory / "velmora" / "monitor", "velmora/monitor", kObserverManifest,
                         "IDEA Cancel-click observer", 0644);
}

Status write_power_save_agent_jar(const std::filesystem::path& jar, const std::filesystem::path& classes_directory) {
  return write_agent_jar(jar, classes_directory / "velmora" / "power", "velmora/power", kPowerSaveManifest,
                         "JetBrains Power Save Mode API helper", std::nullopt);
}

std::optional<bool> parse_ide_monitoring_agent_result(std::optional<std::string_view> trimmed_result) {
  if (trimmed_result == "ok") return true;
  if (trimmed_result == "ok\nlogging_cleanup_pending") return false;
  return std::nullopt;
}

std::filesystem::path attach_helper_directory_path(std::string_view prefix, std::uint32_t studio_pid) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return platform::temporary_directory() /
         fmt::format("{}-{}-{}-{}", prefix, ::getpid(), studio_pid, nanos < 0 ? 0 : nanos);
}

Result<AttachHelperDirectory> AttachHelperDirectory::create(const std::filesystem::path& path,
                                                            std::string_view exists_message) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) {
      return VelmoraError::message(fmt::format(fmt::runtime(exists_message), paths::display(path)));
    }
    return VelmoraError::io_last();
  }
  AttachHelperDirectory directory(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700) {
    return VelmoraError::message(
        fmt::format("temporary helper directory `{}` is not a private directory of this user", paths::display(path)));
  }
  return directory;
}

AttachHelperDirectory::AttachHelperDirectory(AttachHelperDirectory&& other) noexcept
    : path_(std::move(other.path_)), removed_(other.removed_) {
  other.removed_ = true;
}

AttachHelperDirectory::~AttachHelperDirectory() {
  if (removed_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Status AttachHelperDirectory::remove() {
  removed_ = true;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) return IoError::from_errno(ec.value());
  return ok();
}

}  // namespace velmora::ide_runtime
