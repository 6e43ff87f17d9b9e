/*
 * Keeps a small JSON record of the server instance last announced as ready, and derives a stable
 * id for such an instance. The path function picks the file, create fills a marker from a binding,
 * and the writer puts it in place through a temporary file. A marker read back is compared with a
 * current binding by matches_exact_server. Reading turns its failures into an absent marker, while
 * writing reports them as errors.
 */
#include "monitoring/server_ready_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "json/write.hpp"
#include "monitoring/event_details.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "process_scan/readiness_record_fields.hpp"
#include "process_scan/readiness_state.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {

namespace {

using process_scan::ConfiguredServerReadinessBinding;

// A marker is a few hundred bytes; the bound keeps a foreign file from being read whole.
constexpr std::size_t kMarkerMaxBytes = 64 * 1024;

using Marker = ServerReadyNotificationMarker;

// clang-format off
constexpr auto kMarkerFields = json::record<Marker>("struct ServerReadyNotificationMarker",
    process_scan::server_instance_fields<Marker>(),
    json::required("delivered_at_unix_ms", &Marker::delivered_at_unix_ms));
// clang-format on

Status write_all(int fd, std::string_view bytes) {
  // One write call may take part of the data. If 200 of 300 bytes are written, the view shrinks to
  // the last 100 and the loop goes on; an interrupted call is retried with the view unchanged.
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

// An absent file counts as success, so the first marker at a path is written the same way as a
// later one.
Status remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return IoError::last();
  return ok();
}

// Steps after the temporary file exists; the caller removes it when they fail.
Status fill_and_move(int fd, const std::filesystem::path& temporary, const std::filesystem::path& path,
                     const ServerReadyNotificationMarker& marker) {
  // The old marker is removed after the new text is rendered, written and flushed, so a failure in
  // those steps leaves it untouched. A reader arriving between the removal and the rename finds no
  // marker.
  const std::string text = TRY(render_server_ready_notification_marker(marker));
  TRY(write_all(fd, text));
  TRY(platform::flush_to_storage(fd));
  TRY(remove_if_present(path));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return IoError::last();
  return ok();
}

}  // namespace

ServerReadyNotificationMarker ServerReadyNotificationMarker::create(const std::filesystem::path& project_root,
                                                                    const ConfiguredServerReadinessBinding& binding) {
  return ServerReadyNotificationMarker{
      .schema_version = std::string(kServerReadyNotificationMarkerSchema),
      .project_root_key = process_scan::readiness_project_key(project_root),
      .application_name = binding.application_name,
      .port = binding.port,
      .pid = binding.pid,
      .process_instance_id = binding.process_instance_id,
      .environment_property = binding.environment_property,
      .environment_value = binding.environment_value,
      .delivered_at_unix_ms = unix_time_millis(),
  };
}

bool ServerReadyNotificationMarker::matches_exact_server(const std::filesystem::path& project_root,
                                                         const ConfiguredServerReadinessBinding& binding) const {
  // A marker with another schema string does not match, whatever its other fields hold.
  return schema_version == kServerReadyNotificationMarkerSchema &&
         project_root_key == process_scan::readiness_project_key(project_root) &&
         application_name == binding.application_name && pid == binding.pid && port == binding.port &&
         process_instance_id == binding.process_instance_id && environment_property == binding.environment_property &&
         environment_value == binding.environment_value;
}

std::filesystem::path server_ready_notification_marker_path(const std::optional<std::filesystem::path>& state_dir,
                                                            const std::filesystem::path& project_root,
                                                            std::string_view application_name, std::uint16_t port) {
  // The pid is not part of the key, so a restarted server on the same port maps to the same file
  // and its marker replaces the old one.
  const std::string key = process_scan::server_readiness_stamp_key(process_scan::readiness_project_key(project_root),
                                                                   application_name, port);
  return process_scan::resolved_server_readiness_state_dir(state_dir) /
         fmt::format("server-ready-notification-{}.json", key);
}

std::string server_ready_notification_correlation_id(const std::filesystem::path& project_root,
                                                     const ConfiguredServerReadinessBinding& binding) {
  // The zero bytes keep neighbouring parts apart: without them, port 80 with pid 123 and port 801
  // with pid 23 would both add 80123. Changing the order or the separator would give known
  // instances new ids.
  std::string input = process_scan::readiness_project_key(project_root);
  for (const std::string& part :
       {binding.application_name, std::to_string(binding.port), std::to_string(binding.pid),
        binding.process_instance_id, binding.environment_property, binding.environment_value}) {
    input.push_back('\0');
    input += part;
  }
  return "server-ready-" + digest::sha256_hex(input);
}

Result<std::string> render_server_ready_notification_marker(const ServerReadyNotificationMarker& marker) {
  return json::dump_exact(kMarkerFields.write(marker), true);
}

Result<ServerReadyNotificationMarker> parse_server_ready_notification_marker(std::string_view text) {
  return kMarkerFields.read_document(text);
}

std::optional<ServerReadyNotificationMarker> read_server_ready_notification_marker(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO planted at the path cannot stall the reader.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The checks use the open descriptor, so they concern the very file read below. A negative size
  // is ruled out before the cast to unsigned.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMarkerMaxBytes) {
    return std::nullopt;
  }
  // Reads to the end of the file instead of relying on the size seen above. The bound is tested
  // after each append, so the text holds at most 65536 + 8192 = 73728 bytes.
  std::string bytes;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
    if (bytes.size() > kMarkerMaxBytes) return std::nullopt;  // it grew since the check
  }
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  auto marker = parse_server_ready_notification_marker(bytes);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

Status write_server_ready_notification_marker(const std::filesystem::path& path,
                                              const ServerReadyNotificationMarker& marker) {
  const auto parent = paths::parent(path.native());
  if (!parent) return VelmoraError::message("ready notification marker has no parent directory");
  // A bare file name has an empty parent, which stands for the current directory.
  const std::filesystem::path directory = parent->empty() ? std::filesystem::path(".") : std::filesystem::path(*parent);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return IoError::from_errno(error.value());

  // The fallback affects the temporary name alone; the rename still targets the given path.
  const auto name = paths::file_name(path.native());
  const std::string final_name =
      name && text::is_valid_utf8(*name) ? std::string(*name) : std::string("server-ready-notification.json");
  // Using the marker's own directory lets the rename stay within one file system. The process id
  // and random digits keep concurrent writers apart, and the exclusive open fails rather than
  // reuse an existing file.
  const std::filesystem::path temporary =
      directory / fmt::format(".{}.{}.{}.tmp", final_name, ::getpid(), TRY(platform::random_hex(16)));
  // Owner-only like every other file of the readiness state directory.
  const platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return IoError::last();
  // The result is held so that the temporary file can be removed before a failure is returned.
  // After success the rename has already taken that name away.
  auto written = fill_and_move(fd.get(), temporary, path, marker);
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace velmora::monitoring
