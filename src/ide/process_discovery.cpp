#include "ide/process_discovery.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "platform/process_listing.hpp"
#include "process/bounded_output.hpp"
#include "text/text.hpp"

namespace velmora::ide {
namespace {

constexpr std::size_t kCaptureLimit = 16 * 1024 * 1024;
// A full listing of a busy host stays far below this; `ps` must not hang a build's Studio check.
constexpr std::chrono::milliseconds kListingTimeout{10'000};

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

std::size_t first_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = text::decode_one(text.substr(i), &c);
    if (length == 0) {
      ++i;
      continue;
    }
    if (text::is_unicode_white_space(c)) return i;
    i += length;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::string>> parse_process_listing(std::string_view listing) {
  std::vector<std::pair<std::uint32_t, std::string>> rows;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    const std::size_t split = first_white_space(line);
    if (split == std::string_view::npos) continue;
    const auto pid = parse_pid(text::trim(line.substr(0, split)));
    if (!pid) continue;
    rows.emplace_back(*pid, std::string(text::trim(line.substr(split))));
  }
  return rows;
}

namespace {

// The (pid, command line) rows of every process but the kernel's own, by ascending pid as `ps` lists them.
Result<std::vector<std::pair<std::uint32_t, std::string>>> list_processes() {
  // The kernel's own processes are never an IDE: their lines are not read.
  platform::ProcessListing listing =
      TRY(platform::list_process_command_lines(kCaptureLimit, platform::ListingScope::user_processes));
  std::vector<std::pair<std::uint32_t, std::string>> rows;
  rows.reserve(listing.rows.size() + listing.shown_by_ps.size());
  for (platform::ListedProcess& row : listing.rows) rows.emplace_back(row.pid, std::move(row.command_line));
  if (listing.shown_by_ps.empty()) return rows;
  // The few lines /proc cannot give as `ps` shows them come from `ps` itself, in the UTF-8 locale
  // the other lines are rendered in.
  std::string pids;
  for (const std::uint32_t pid : listing.shown_by_ps) {
    if (!pids.empty()) pids.push_back(',');
    pids += std::to_string(pid);
  }
  const process::BoundedChildOutput ran = TRY(process::run_bounded_process_output(
      process::CommandSpec("/bin/ps").append_args({"-p", pids, "-o", "pid=,args="}).set_env("LC_ALL", "C.UTF-8"),
      kListingTimeout, kCaptureLimit, kCaptureLimit));
  // `ps -p` also exits 1, silently, when every process it was asked for has ended meanwhile.
  if (!ran.success() && (ran.exit_code != 1 || !ran.stderr_bytes.empty())) {
    return VelmoraError::CommandFailed{"/bin/ps", ran.exit_code, text::lossy_utf8(ran.stderr_bytes)};
  }
  for (auto& row : parse_process_listing(text::lossy_utf8(ran.stdout_bytes))) {
    if (std::ranges::binary_search(listing.shown_by_ps, row.first)) rows.push_back(std::move(row));
  }
  std::ranges::stable_sort(rows, {}, &std::pair<std::uint32_t, std::string>::first);
  return rows;
}

}  // namespace

Result<std::vector<IdeProcessSnapshot>> discover_processes(const IdeProcessQuery& query,
                                                           const native_studio::Probe& probe) {
  std::vector<IdeProcessSnapshot> snapshots;
  const auto rows = TRY(list_processes());
  // Resolved once for the listing, not once a row: each resolution walks the root's components.
  const NormalizedPathKeys root_keys = normalized_path_keys(query.project_root);
  for (const auto& [pid, command_line] : rows) {
    // A view of the row's own text: std::string::substr would make a temporary copy.
    const std::string_view executable = std::string_view(command_line).substr(0, first_white_space(command_line));
    if (auto snapshot = classify_process(query, root_keys, executable, pid, command_line, probe)) {
      snapshots.push_back(std::move(*snapshot));
    }
  }
  return snapshots;
}

Result<std::vector<IdeProcessSnapshot>> discover_processes(const IdeProcessQuery& query) {
  return discover_processes(query, native_studio::probe);
}

}  // namespace velmora::ide
