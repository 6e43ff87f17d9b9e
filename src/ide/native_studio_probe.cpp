/*
 * Proves that a pid is the Studio started for one project by comparing what /proc records of the
 * launch with the files on disk. probe drives the steps: observe_native_launch rebuilds an
 * argument area that parse_native_procargs2 checks, validated_native_app ties the executable to
 * its bundle, and the project root, properties file and endpoint follow. The instance id and the
 * launch are read first and read again last, so file checks belong between the two readings. A
 * mismatch ends the probe with an empty optional, and no state is kept between calls.
 */
#include "ide/native_studio_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <system_error>

#include "ide/native_studio.hpp"
#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/native_studio_profile.hpp"
#include "ide_runtime/portable_metadata.hpp"
#include "paths/paths.hpp"
#include "platform/proc_clock.hpp"
#include "platform/proc_cmdline.hpp"
#include "platform/proc_file.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "project/build_task_root.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::ide::native_studio {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kExecutablePathBuffer = 4096;
// One limit serves three sizes: the command line, the environment and the area joined from them.
constexpr std::size_t kArgumentAreaLimit = 1024 * 1024;
constexpr off_t kProductInfoLimit = 128 * 1024;
constexpr std::string_view kIdeaPropertiesPrefix = "IDEA_PROPERTIES=";

bool same_components(const fs::path& a, const fs::path& b) {
  return paths::components(a.native()) == paths::components(b.native());
}

bool has_control_character(std::string_view text) {
  while (!text.empty()) {
    char32_t c = 0;
    // The lower bound of 1 guarantees progress even if the decoder reports no bytes, and the min
    // below keeps the removal inside the text.
    const std::size_t n = std::max<std::size_t>(1, text::decode_one(text, &c));
    // Covers the C0 controls, DEL and the C1 range. C1 characters take two bytes in UTF-8, so the
    // test needs decoded characters, not single bytes.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    text.remove_prefix(std::min(n, text.size()));
  }
  return false;
}

bool clean_text(std::string_view text) {
  return !text.empty() && text::is_valid_utf8(text) && !has_control_character(text);
}

// The NUL-terminated string at `pos`, advancing past its NUL; nothing when the area ends first.
std::optional<std::string_view> next_string(std::string_view area, std::size_t& pos) {
  // With pos at the end of the area find returns npos, so an exhausted area is reported just like
  // an unterminated string.
  const std::size_t nul = area.find('\0', pos);
  if (nul == std::string_view::npos) return std::nullopt;
  const std::string_view out = area.substr(pos, nul - pos);
  pos = nul + 1;
  return out;
}

// Real, effective and saved uid from the "Uid:" line of a status file.
std::optional<std::array<std::uint32_t, 3>> status_uids(std::string_view status) {
  // The newline in the search pins the key to a line start, so the same letters inside another
  // line do not match.
  std::size_t at = status.starts_with("Uid:") ? 0 : status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  if (at != 0) ++at;
  std::string_view line = status.substr(at + 4);
  line = line.substr(0, line.find('\n'));
  const auto fields = text::split_white_space(line);
  // The fourth field is the file system uid; it has to be present but is not parsed.
  if (fields.size() != 4) return std::nullopt;
  std::array<std::uint32_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto uid = text::parse_decimal<std::uint32_t>(fields[i]);
    if (!uid) return std::nullopt;
    out[i] = *uid;
  }
  return out;
}

// The start in milliseconds since the Unix epoch, rounded down: 1700000000123456789 ns splits into
// 1700000000 s and 123456 µs and gives 1700000000123. A start before or within the first second of
// the epoch gives nothing.
std::optional<std::uint64_t> start_millis(const platform::ProcStat& stat) {
  const auto nanos = platform::start_time_unix_nanos(stat.start_ticks);
  if (!nanos || *nanos <= 0) return std::nullopt;
  const std::int64_t seconds = *nanos / 1'000'000'000;
  const std::int64_t micros = (*nanos % 1'000'000'000) / 1000;
  if (seconds == 0 || micros > 999'999) return std::nullopt;
  std::uint64_t millis = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(seconds), std::uint64_t{1000}, &millis) ||
      __builtin_add_overflow(millis, static_cast<std::uint64_t>(micros) / 1000, &millis)) {
    return std::nullopt;
  }
  return millis;
}

// The path must exist to be resolved; the error code overload turns a missing file or a link loop
// into nothing instead of an exception.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// True only for an existing path already spelled in resolved form. A link anywhere along it
// resolves to different components and fails the comparison.
bool canonicalises_to_itself(const fs::path& path) {
  const auto resolved = canonical_or_none(path);
  return resolved && same_components(*resolved, path);
}

}  // namespace

std::string_view native_launch_arch() noexcept { return ide_runtime::host_runtime_architecture(); }

// The start time takes part so that a later process with the same pid and the same command line
// still differs when it started in another millisecond.
bool operator==(const NativeLaunchObservation& a, const NativeLaunchObservation& b) {
  return same_components(a.executable_path, b.executable_path) && a.arguments == b.arguments &&
         same_components(a.idea_properties_path, b.idea_properties_path) && a.start_time_ms == b.start_time_ms &&
         a.uid == b.uid;
}

std::optional<NativeProcargs> parse_native_procargs2(std::string_view area) {
  if (area.size() <= 3 || area.size() > kArgumentAreaLimit) return std::nullopt;
  std::int32_t count = 0;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(area.data());
  // Assembled byte by byte, lowest first, so neither the host's byte order nor the alignment of
  // the area matters: 02 00 00 00 gives 2.
  count = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                    static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24);
  if (count != 2) return std::nullopt;
  // Offset 4 is the first byte after the count. The executable path is passed over, and the loop
  // below moves pos across the NULs to the first argument.
  std::size_t pos = area.find('\0', 4);
  if (pos == std::string_view::npos) return std::nullopt;
  while (pos < area.size() && area[pos] == '\0') ++pos;
  NativeProcargs out;
  for (int i = 0; i < 2; ++i) {
    const auto argument = next_string(area, pos);
    if (!argument || !clean_text(*argument)) return std::nullopt;
    out.arguments.emplace_back(*argument);
  }
  std::optional<std::string> properties;
  while (true) {
    const auto entry = next_string(area, pos);
    if (!entry) return std::nullopt;
    if (entry->empty()) break;
    if (!entry->starts_with(kIdeaPropertiesPrefix)) continue;
    const std::string_view value = entry->substr(kIdeaPropertiesPrefix.size());
    // A second entry refuses the whole area, so the result never depends on which of two values is
    // picked.
    if (properties || !clean_text(value)) return std::nullopt;
    properties = std::string(value);
  }
  if (!properties) return std::nullopt;
  out.idea_properties = std::move(*properties);
  return out;
}

std::optional<NativeLaunchObservation> observe_native_launch(std::uint32_t pid) {
  // A larger pid would turn negative in the cast below.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  const auto spid = static_cast<std::int32_t>(pid);
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::uint32_t euid = ::geteuid();

  // Two tests follow each read: the outer one for a failed read, the inner one for a read that
  // brought no record.
  const auto status = platform::read_proc_file(dir + "/status", 64 * 1024);
  if (!status || !*status) return std::nullopt;
  const auto uids = status_uids(**status);
  // All three must match, so a process started by uid 1000 but running with effective uid 0 is
  // refused when we run as 1000.
  if (!uids || (*uids)[0] != euid || (*uids)[1] != euid || (*uids)[2] != euid) return std::nullopt;
  const auto stat = platform::read_proc_stat(spid);
  if (!stat || !*stat || (*stat)->pid != spid) return std::nullopt;
  const auto start = start_millis(**stat);
  if (!start) return std::nullopt;

  char buffer[kExecutablePathBuffer] = {};
  const ssize_t length = ::readlink((dir + "/exe").c_str(), buffer, sizeof buffer);
  // readlink adds no NUL and cuts long targets silently, so a result that fills the buffer may be
  // incomplete. The longest accepted path has 4095 bytes.
  if (length < 1 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  const std::string executable(buffer, static_cast<std::size_t>(length));
  if (!text::is_valid_utf8(executable)) return std::nullopt;

  const auto cmdline = platform::read_proc_cmdline(spid, kArgumentAreaLimit);
  if (!cmdline || !*cmdline || (*cmdline)->size() > kArgumentAreaLimit) return std::nullopt;
  const auto environ = platform::read_proc_file(dir + "/environ", kArgumentAreaLimit + 1);
  if (!environ || !*environ || (*environ)->size() > kArgumentAreaLimit) return std::nullopt;
  const std::string& arguments = **cmdline;
  // Arguments are counted by their NULs, which is right only if the last one is terminated too:
  // "idea", NUL, "/p", NUL counts 2.
  if (arguments.empty() || arguments.back() != '\0') return std::nullopt;
  const auto count = static_cast<std::uint32_t>(std::count(arguments.begin(), arguments.end(), '\0'));
  std::string area;
  area.reserve(4 + executable.size() + 1 + arguments.size() + (*environ)->size() + 1);
  // Lowest byte first, the order in which the parser puts the count together.
  for (int shift = 0; shift < 32; shift += 8) area.push_back(static_cast<char>((count >> shift) & 0xFF));
  area += executable;
  area.push_back('\0');
  area += arguments;
  area += **environ;
  // After an environment that ends in a NUL, this one forms the empty string at which the parser
  // stops.
  area.push_back('\0');
  // The limit applies again to the sum, since parts that passed one by one can exceed it together.
  if (area.size() < 5 || area.size() > kArgumentAreaLimit) return std::nullopt;
  auto parsed = parse_native_procargs2(area);
  if (!parsed) return std::nullopt;
  return NativeLaunchObservation{fs::path(executable), std::move(parsed->arguments), fs::path(parsed->idea_properties),
                                 *start, euid};
}

// The status change time is compared as well because a program can set the modification time back.
// Access time is left out, since reading the file may change it.
bool same_file_snapshot(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         S_ISREG(a.st_mode) == S_ISREG(b.st_mode) && a.st_nlink == b.st_nlink && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::optional<fs::path> validated_native_app(const fs::path& executable) {
  const std::string& text = executable.native();
  if (paths::file_name(text) != std::optional<std::string_view>("idea")) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(executable, ec)) return std::nullopt;
  const auto macos = paths::parent(text);
  const auto contents = macos ? paths::parent(*macos) : std::nullopt;
  const auto bundle = contents ? paths::parent(*contents) : std::nullopt;
  // bundle is set only when macos and contents are, so testing it first makes the dereferences
  // after it valid.
  if (!bundle || paths::file_name(*macos) != std::optional<std::string_view>("MacOS") ||
      paths::file_name(*contents) != std::optional<std::string_view>("Contents") ||
      fs::path(*bundle).extension() != ".app") {
    return std::nullopt;
  }

  const fs::path info = fs::path(*contents) / "Resources/product-info.json";
  // Refuses a link in any component of the path; O_NOFOLLOW below covers only the last one.
  if (!canonicalises_to_itself(info)) return std::nullopt;
  struct stat linked {};
  if (::lstat(info.c_str(), &linked) != 0 || !S_ISREG(linked.st_mode) || linked.st_size < 1 ||
      linked.st_size > kProductInfoLimit) {
    return std::nullopt;
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since lstat. The
  // comparison with linked then ties the descriptor to the file that was measured.
  const platform::UniqueFd fd(::open(info.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !same_file_snapshot(opened, linked)) {
    return std::nullopt;
  }
  const auto bytes = platform::read_descriptor_bytes(fd.get(), static_cast<std::size_t>(kProductInfoLimit));
  // A count that differs from the size seen at opening means the file grew or shrank during the
  // read.
  if (!bytes || bytes->size() > static_cast<std::size_t>(kProductInfoLimit) ||
      bytes->size() != static_cast<std::size_t>(opened.st_size)) {
    return std::nullopt;
  }
  // Both views are taken again: the descriptor shows an edit in place, the path shows a
  // replacement by rename.
  struct stat opened_after {};
  struct stat linked_after {};
  if (::fstat(fd.get(), &opened_after) != 0 || ::lstat(info.c_str(), &linked_after) != 0 ||
      !S_ISREG(linked_after.st_mode) || !same_file_snapshot(opened_after, opened) ||
      !same_file_snapshot(linked_after, opened)) {
    return std::nullopt;
  }

  // With exceptions turned off, malformed JSON comes back as a discarded value.
  const auto document = nlohmann::json::parse(*bytes, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto code = document.find("productCode");
  if (code == document.end() || !code->is_string() || (*code != "IU" && *code != "IC")) return std::nullopt;
  const auto launch = document.find("launch");
  if (launch == document.end() || !launch->is_array()) return std::nullopt;
  const nlohmann::json* chosen = nullptr;
  for (const auto& element : *launch) {
    if (!element.is_object()) continue;
    const auto os = element.find("os");
    const auto arch = element.find("arch");
    if (os == element.end() || arch == element.end() || !os->is_string() || !arch->is_string()) continue;
    if (os->get_ref<const std::string&>() != kNativeLaunchOs ||
        arch->get_ref<const std::string&>() != native_launch_arch()) {
      continue;
    }
    // Entries for other systems are skipped, but a second match is ambiguous and refuses the
    // bundle.
    if (chosen != nullptr) return std::nullopt;
    chosen = &element;
  }
  if (chosen == nullptr) return std::nullopt;
  const auto launcher = chosen->find("launcherPath");
  if (launcher == chosen->end() || !launcher->is_string()) return std::nullopt;
  // launcherPath is relative to Contents/Resources, so "../MacOS/idea" resolves to
  // Contents/MacOS/idea.
  const auto resolved = canonical_or_none(info.parent_path() / launcher->get_ref<const std::string&>());
  if (!resolved || !same_components(*resolved, executable)) return std::nullopt;
  return fs::path(*bundle);
}

std::optional<NativeStudioProof> probe(std::uint32_t pid, std::string_view executable, std::string_view command_line) {
  // A test on the caller's strings alone, which spares other processes the /proc and file reads.
  const bool candidate = paths::file_name(executable) == std::optional<std::string_view>("idea") ||
                         command_line.find(".app/Contents/MacOS/idea") != std::string_view::npos;
  if (!candidate) return std::nullopt;

  const std::uint32_t euid = ::geteuid();
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  const auto instance = platform::current_process_instance_id(static_cast<std::int32_t>(pid));
  if (!instance) return std::nullopt;

  const auto launch = observe_native_launch(pid);
  if (!launch || launch->uid != euid || launch->arguments.size() != 2) return std::nullopt;
  const std::string& launcher = launch->arguments[0];
  const std::string& root_text = launch->arguments[1];
  // Ties the caller's command line to the kernel's record: both arguments joined by one space,
  // then trimmed, must equal it exactly.
  if (text::trim(launcher + " " + root_text) != command_line) return std::nullopt;
  const auto tokens = text::split_white_space(command_line);
  // A launcher path with a space may reach the caller cut at it: for "/Apps/My
  // Studio.app/Contents/MacOS/idea" the first token "/Apps/My" is accepted too.
  if (executable != launcher && (tokens.empty() || executable != tokens.front())) return std::nullopt;

  if (!canonicalises_to_itself(launch->executable_path) ||
      !same_components(fs::path(launcher), launch->executable_path)) {
    return std::nullopt;
  }
  const auto bundle = validated_native_app(launch->executable_path);
  if (!bundle) return std::nullopt;

  const fs::path root(root_text);
  if (!root.is_absolute()) return std::nullopt;
  const auto validated = project::validate_project_build_task_root(root);
  // The argument must already be spelled as the validated root; one that validation would rewrite
  // is refused.
  if (!validated || !same_components(root, *validated)) return std::nullopt;
  if (!canonicalises_to_itself(root / "modules/configuration/product.properties")) return std::nullopt;
  const fs::path properties = root / ".idea/settings/idea.properties";
  struct stat properties_st {};
  // The expected path is derived from the root, so a Studio started on this project with another
  // project's properties file is refused.
  if (!same_components(properties, launch->idea_properties_path) || !canonicalises_to_itself(properties) ||
      ::lstat(properties.c_str(), &properties_st) != 0 || !S_ISREG(properties_st.st_mode)) {
    return std::nullopt;
  }
  if (!ide_runtime::native_studio_profile_endpoint_is_owned(pid, root, properties)) return std::nullopt;

  // Has to stay behind the file and endpoint checks: a process that was replaced while they ran
  // shows up here or in the instance id below.
  const auto again = observe_native_launch(pid);
  if (!again || !(*again == *launch)) return std::nullopt;
  if (platform::current_process_instance_id(static_cast<std::int32_t>(pid)) != instance) return std::nullopt;
  return NativeStudioProof{launch->start_time_ms, *bundle, root, *instance};
}

}  // namespace velmora::ide::native_studio
