/*
 * Finds the inspection profile a project selects and turns its XML into an observation whose byte
 * ranges and offsets let a caller edit the exact text. The context reader drives the work: it
 * reads the selector, checks the profiles directory, takes a stable snapshot of the candidates,
 * matches them by declared name, reads the selector again and then inspects the one match. A
 * situation that leaves the active profile undecided comes back as an observation with a reason,
 * while I/O failures and malformed input in the selector or the matched profile come back as
 * errors. Files are opened relative to held directory descriptors, and metadata is compared before
 * and after reading, so that a concurrent change is noticed.
 */
#include "lightweight_ide/inspection_profile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/inspection_allowlist.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "platform/dir_stream.hpp"
#include "text/text.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using detail::shown;
using xml_metadata::Node;

// Serves two places: the component that holds the selection in the selector file, and the optional
// wrapper around a <profile> element.
constexpr std::string_view kManagerComponent = "InspectionProjectProfileManager";
constexpr std::size_t kProfileNameLimit = 512;
constexpr std::size_t kInspectionIdLimit = 256;
constexpr std::size_t kRelativePathLimit = 4'096;

// Call it directly after the failing system call. In a return statement it is evaluated before the
// local descriptors are closed, so their cleanup cannot disturb the error first.
VelmoraError io_error_now() { return VelmoraError::io_last(); }

// Searches at any depth, not just among children, so that callers can refuse misplaced elements
// instead of overlooking them. Callers that pass an element also compare the hits with that
// element itself.
std::vector<Node> elements_named(const Node& scope, std::string_view local_name) {
  std::vector<Node> found;
  for (auto node : scope.descendants()) {
    if (node.has_local_name(local_name)) found.push_back(node);
  }
  return found;
}

// False for a node without a parent, so a root element is no direct child of anything.
bool is_direct_child_of(const Node& node, const Node& parent) {
  auto p = node.parent();
  return p && *p == parent;
}

// The selector's one option named `name`, or nothing.
Result<std::optional<std::string>> selector_option(const Node& component, const std::optional<Node>& settings,
                                                   std::string_view name, const std::string& path) {
  // The search covers the whole component, not just <settings>, so that a misplaced option is
  // refused instead of being silently taken as absent.
  std::vector<Node> options;
  for (auto node : elements_named(component, "option")) {
    if (node != component && node.attribute("name") == name) options.push_back(node);
  }
  if (options.empty()) return std::optional<std::string>();
  if (options.size() > 1) {
    return std::unexpected(
        refusal(fmt::format("inspection profile selector `{}` contains multiple `{}` options", path, name)));
  }
  // Without a <settings> element there is no legal place for the option, so its presence alone is
  // refused.
  if (!settings || !is_direct_child_of(options.front(), *settings)) {
    return std::unexpected(
        refusal(fmt::format("inspection profile selector `{}` places `{}` outside <settings>", path, name)));
  }
  // An absent option gives an empty result and lets the caller use its default; an option without
  // a value is an error.
  auto value = options.front().attribute("value");
  if (!value) {
    return std::unexpected(
        refusal(fmt::format("inspection profile selector `{}` option `{}` has no value", path, name)));
  }
  return std::optional<std::string>(std::string(*value));
}

// The value range holds exactly the parsed value, on character boundaries.
bool exact_value_range(const xml_metadata::Attribute& attribute, std::string_view text) {
  // Compares the source bytes with the parsed value. A value written as `a&amp;b` parses to `a&b`,
  // so the two differ and the result is false: an edit at such a range would not be working on the
  // text the parser reported.
  const auto& range = attribute.value_range;
  if (range.start > range.end || range.end > text.size()) return false;
  auto raw = text.substr(range.start, range.size());
  return raw == attribute.value && text::is_valid_utf8(raw);
}

// A null result means that the attribute is absent. Callers treat that as a normal case, except
// for the class id of a tool, which is required.
const xml_metadata::Attribute* unprefixed_attribute(const Node& element, std::string_view name) {
  for (const auto& attribute : element.attributes()) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

// Letter case does not matter, so `TRUE` is accepted, but `1`, `yes` and an empty value give no
// result, and callers turn that into a refusal.
std::optional<bool> ascii_boolean(std::string_view value) {
  if (text::ascii_iequals(value, "true")) return true;
  if (text::ascii_iequals(value, "false")) return false;
  return std::nullopt;
}

// The sort has to come first, because std::unique drops only neighbouring duplicates.
void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// An inode number is unique only within one device, so both have to agree.
bool same_identity(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_times(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Device, inode, mode, group, size and both change times agree.
bool same_snapshot_metadata(const struct stat& a, const struct stat& b) {
  // The change time is compared as well as the modification time, because a program can set the
  // latter back after a write, while doing so updates the former.
  return same_identity(a, b) && a.st_mode == b.st_mode && a.st_gid == b.st_gid && a.st_size == b.st_size &&
         same_times(a.st_mtim, b.st_mtim) && same_times(a.st_ctim, b.st_ctim);
}

// A second hard link would let the same inode be changed through a name outside the checks made
// here.
bool single_linked_and_mine(const struct stat& metadata, uid_t euid) {
  return metadata.st_nlink == 1 && metadata.st_uid == euid;
}

// Reads to the end, at most `limit` bytes.
Result<std::string> read_up_to(int fd, std::size_t limit) {
  // A result as long as `limit` does not tell whether more data follows. Callers therefore pass
  // their real limit plus one and treat the extra byte as proof of an oversized file.
  std::string bytes;
  char buffer[65'536];
  while (bytes.size() < limit) {
    auto want = std::min(sizeof buffer, limit - bytes.size());
    auto got = ::read(fd, buffer, want);
    if (got < 0) {
      // An interrupted read has transferred nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(io_error_now());
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The text is the content that was verified for this path. Later steps parse this copy and do not
// read the file again.
struct InspectionProfileCandidate {
  std::filesystem::path path;
  std::string text;
};

// The candidate snapshot: metadata around two reads of one entry, through the opened directory.
Result<InspectionProfileCandidate> snapshot_candidate(int directory, const std::filesystem::path& directory_path,
                                                      const std::string& name, uid_t euid) {
  const auto path = directory_path / name;
  const auto shown_path = shown(path);
  // The message is a parameter, not a literal, so it needs fmt::runtime. Its one placeholder
  // receives the candidate's path.
  auto fail = [&](std::string_view text) {
    return std::unexpected(refusal(fmt::format(fmt::runtime(text), shown_path)));
  };
  // The state of the name before opening is the reference for two later comparisons: with the
  // opened file, and with the name after reading.
  struct stat before {};
  if (::fstatat(directory, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_error_now());
  if (!S_ISREG(before.st_mode)) return fail("inspection profile candidate `{}` must be a regular non-symlink file");
  // The entry can be swapped between the check and the open. O_NOFOLLOW makes a symbolic link
  // fail, and O_NONBLOCK keeps the open from hanging on a FIFO.
  platform::UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error_now());
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(io_error_now());
  // The type and identity are tested again on the descriptor, because the earlier answer was about
  // the name and not about what was opened.
  if (!S_ISREG(opened.st_mode) || !same_identity(opened, before)) {
    return fail("inspection profile candidate `{}` changed while it was opened");
  }
  if (!single_linked_and_mine(before, euid) || !single_linked_and_mine(opened, euid)) {
    return fail("inspection profile candidate `{}` must be single-linked and owned by the current user");
  }
  // Refuses an oversized file before reading it. The read below needs its own check, since the
  // file can still grow.
  if (static_cast<std::uint64_t>(opened.st_size) > kInspectionProfileLimit) {
    return std::unexpected(refusal(fmt::format("inspection profile candidate `{}` exceeds its {}-byte safety limit",
                                               shown_path, kInspectionProfileLimit)));
  }
  // Besides equal metadata, the size must match the number of bytes read, so a read that ended
  // early or ran past the recorded size also counts as a change.
  auto unchanged = [&](const struct stat& now, std::size_t read) {
    return S_ISREG(now.st_mode) && same_snapshot_metadata(now, opened) && single_linked_and_mine(now, euid) &&
           static_cast<std::uint64_t>(now.st_size) == read;
  };
  // With one byte of headroom, a file of exactly the limit passes, and one that has grown past it
  // yields limit + 1 bytes and is refused.
  auto first = TRY(read_up_to(fd.get(), kInspectionProfileLimit + 1));
  if (first.size() > kInspectionProfileLimit) {
    return std::unexpected(refusal(fmt::format("inspection profile candidate `{}` grew beyond its {}-byte safety limit",
                                               shown_path, kInspectionProfileLimit)));
  }
  struct stat after_first {};
  if (::fstat(fd.get(), &after_first) != 0) return std::unexpected(io_error_now());
  if (!unchanged(after_first, first.size())) return fail("inspection profile candidate `{}` changed while it was read");
  // Both reads share one descriptor and so one file offset, which must return to the start;
  // otherwise the second read would begin at the end.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(io_error_now());
  auto second = TRY(read_up_to(fd.get(), kInspectionProfileLimit + 1));
  struct stat after_second {};
  if (::fstat(fd.get(), &after_second) != 0) return std::unexpected(io_error_now());
  // Comparing the bytes catches a write that falls within the resolution of the file times and
  // leaves the metadata equal.
  if (second != first || !unchanged(after_second, first.size())) {
    return fail("inspection profile candidate `{}` changed during its stable-snapshot verification");
  }
  // The descriptor keeps pointing at the old inode when another file is renamed over the name.
  // Looking up the name again shows whether it still leads to the file that was read.
  struct stat by_name {};
  if (::fstatat(directory, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_error_now());
  if (by_name.st_size != before.st_size || by_name.st_gid != before.st_gid || !same_identity(by_name, before) ||
      by_name.st_mode != before.st_mode || !single_linked_and_mine(by_name, euid)) {
    return fail("inspection profile candidate `{}` changed identity while it was read");
  }
  // The descriptor is checked once more after the name lookup, so a write made between the second
  // read and that lookup is noticed too.
  struct stat last {};
  if (::fstat(fd.get(), &last) != 0) return std::unexpected(io_error_now());
  if (!unchanged(last, first.size()))
    return fail("inspection profile candidate `{}` changed after its path was revalidated");
  return InspectionProfileCandidate{path, std::move(first)};
}

// Expects the order in which the directory is opened: project root, `.idea`, `inspectionProfiles`.
// The first two need only be the same directories, since unrelated work in them changes their
// times. The last must agree in its times and size as well, because adding, removing or renaming
// an entry there alters them.
bool same_directory_identities(const std::vector<struct stat>& a, const std::vector<struct stat>& b) {
  if (a.size() != b.size() || a.size() != 3) return false;
  if (!same_identity(a[0], b[0]) || !same_identity(a[1], b[1])) return false;
  const auto &x = a[2], &y = b[2];
  return same_identity(x, y) && x.st_mode == y.st_mode && x.st_uid == y.st_uid && x.st_gid == y.st_gid &&
         x.st_nlink == y.st_nlink && x.st_size == y.st_size && same_times(x.st_mtim, y.st_mtim) &&
         same_times(x.st_ctim, y.st_ctim);
}

// Steps 4 to 7 of the resolution: the candidates of the verified directory, in name order.
Result<std::vector<InspectionProfileCandidate>> enumerate_candidates(const LightweightIdeContext& context,
                                                                     std::size_t selector_bytes) {
  const uid_t euid = ::geteuid();
  auto opened = TRY(open_inspection_profiles_directory(context));
  // Opening `.` gives the listing its own file offset and a descriptor that the stream can own.
  // The original descriptor stays available for opening the candidates by name.
  platform::UniqueFd fresh(::openat(opened.descriptor.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fresh) return std::unexpected(io_error_now());
  platform::DirStream stream(::fdopendir(fresh.get()));
  // On failure the stream has not taken the descriptor, so `fresh` still owns and closes it.
  // Ownership is given up only after this test.
  if (!stream) return std::unexpected(io_error_now());
  (void)fresh.release();  // the stream owns it now
  std::vector<InspectionProfileCandidate> candidates;
  std::size_t counted = 0;
  // The selector's bytes count towards the aggregate limit, so the limit covers the selector and
  // the candidates together.
  std::size_t total = selector_bytes;
  while (true) {
    // readdir returns null both at the end and on an error. Clearing errno before the call is what
    // tells the two apart.
    errno = 0;
    auto* entry = ::readdir(stream.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(io_error_now());
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counts entries of other kinds too, before the name filter, so a directory full of unrelated
    // files is also bounded. A count equal to the limit is still accepted.
    if (++counted > kInspectionDirectoryEntryLimit) {
      return std::unexpected(refusal(fmt::format("the inspection-profile directory contains more than {} entries",
                                                 kInspectionDirectoryEntryLimit)));
    }
    // Skips the selector file, which lives in the same directory, and names without a lowercase
    // `.xml` ending.
    if (name.size() < 4 || name == "profiles_settings.xml" || !name.ends_with(".xml")) continue;
    // One candidate that cannot be read stably ends the whole enumeration. Skipping it could hide
    // the selected profile or a second file with the same name.
    auto candidate = TRY(snapshot_candidate(opened.descriptor.get(), context.inspection_profiles_dir, name, euid));
    total += candidate.text.size();
    if (total > kInspectionAggregateLimit) {
      return std::unexpected(
          refusal(fmt::format("candidate XML exceeds the {}-byte aggregate scan limit", kInspectionAggregateLimit)));
    }
    if (!text::is_valid_utf8(candidate.text)) {
      return std::unexpected(
          refusal(fmt::format("inspection profile candidate `{}` is not UTF-8", shown(candidate.path))));
    }
    candidates.push_back(std::move(candidate));
  }
  // Walks the path again from the root and compares it with the first walk, so a candidate that
  // was added or removed during the listing does not go unnoticed.
  auto again = TRY(open_inspection_profiles_directory(context));
  if (!same_directory_identities(opened.identities, again.identities)) {
    return std::unexpected(refusal("the inspection-profile directory changed while it was enumerated"));
  }
  // readdir gives no fixed order. Sorting by file name makes the outcome repeatable, including
  // which invalid candidate is reported first.
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.path.filename().native() < b.path.filename().native(); });
  return candidates;
}

// Returned as a successful result, not as an error: the caller gets the reason and the selector
// text, while the profile fields keep their defaults.
ObservedInspectionProfile unresolved(std::string reason, const std::optional<std::string>& selector_text) {
  ObservedInspectionProfile observed;
  observed.unresolved_reason = std::move(reason);
  observed.selector_text = selector_text;
  return observed;
}

// The candidate's profile name, or the failure text that blocks the resolution.
Result<std::string> candidate_profile_name(const InspectionProfileCandidate& candidate) {
  const auto path = shown(candidate.path);
  // This pass needs just the name. The name is returned as a string of its own, so it outlives the
  // parsed document.
  auto document = xml_metadata::parse(candidate.text);
  if (!document) {
    return std::unexpected(
        refusal(fmt::format("failed to parse inspection profile `{}`: {}", path, document.error().text())));
  }
  auto profile = TRY(inspection_profile_node(*document, path));
  return inspection_profile_name_from_node(profile, path);
}

// Appends the tool's and its scopes' observations to `observed`.
Status observe_tool(const Node& tool, std::string_view text, std::string_view label,
                    ObservedInspectionProfile& observed) {
  // Sorts the tool into up to three groups. It drifts when a flag or level differs from what the
  // allowlist asks for, it is flagged when some flag in it is true, and it is active when it is
  // enabled and also on by default or in a scope. The ranges and insertions collected on the way
  // show where the text could be edited.
  const auto* class_attribute = unprefixed_attribute(tool, "class");
  if (!class_attribute) {
    return std::unexpected(
        refusal(fmt::format("inspection profile `{}` contains an inspection tool without a class id", label)));
  }
  const std::string id(class_attribute->value);
  // This search for duplicates is linear because the ids stay in document order until the tools
  // have been observed. A repeated id is refused, as it would leave two elements describing one
  // inspection.
  if (id.empty() || id.size() > kInspectionIdLimit || text::has_control_or_invalid(id) ||
      std::find(observed.inspection_ids.begin(), observed.inspection_ids.end(), id) != observed.inspection_ids.end()) {
    return std::unexpected(refusal(
        fmt::format("inspection profile `{}` contains an empty, duplicate, or oversized inspection id", label)));
  }
  observed.inspection_ids.push_back(id);
  const bool approved = lightweight_inspection_is_allowlisted(id);
  bool drifts = false;
  bool flagged = false;
  auto enabled = TRY(observed_inspection_boolean(tool, "enabled", id, text, label));
  // A missing `enabled` counts as false: for an approved tool that is drift, for another tool it
  // is the wanted state.
  const bool tool_flag = enabled ? enabled->value : false;
  if (tool_flag != approved) drifts = true;
  if (tool_flag) flagged = true;
  auto by_default = TRY(observed_inspection_boolean(tool, "enabled_by_default", id, text, label));
  // A missing `enabled_by_default` follows `enabled`. A tool with just enabled="true" therefore
  // counts as on by default, while enabled="false" alone counts as off.
  const bool default_flag = by_default ? by_default->value : tool_flag;
  if (default_flag != approved) drifts = true;
  if (by_default && by_default->value) flagged = true;
  auto level = TRY(observed_inspection_level(tool, id, text, label));
  // The level matters for approved tools alone and must be exactly `WARNING`, in capitals. A
  // missing level is drift too.
  if (approved && (!level || level->value != "WARNING")) drifts = true;
  if (enabled) observed.booleans.push_back(*enabled);
  if (by_default) observed.booleans.push_back(*by_default);
  if (level) observed.levels.push_back(*level);
  // Missing attributes are gathered even without drift: an approved tool with enabled="true" and
  // level="WARNING" does not drift, yet an insertion of enabled_by_default="true" is recorded.
  // Tools outside the allowlist get no insertion, because their missing flags do not turn them on.
  if (approved && (!enabled || !level || !by_default)) {
    std::string insertion;
    if (!enabled) insertion += " enabled=\"true\"";
    if (!level) insertion += " level=\"WARNING\"";
    if (!by_default) insertion += " enabled_by_default=\"true\"";
    // The insertion point is the end of the class attribute, which is known to exist here. The
    // leading space of each piece separates it from what stands before it.
    observed.attribute_insertions.push_back({std::move(insertion), class_attribute->range.end});
  }
  bool scope_enabled = false;
  for (auto scope : elements_named(tool, "scope")) {
    if (scope == tool) continue;
    // A scope deeper inside the tool is refused, since the flags below are read on the assumption
    // that the scope belongs directly to this tool.
    if (!is_direct_child_of(scope, tool)) {
      return std::unexpected(
          refusal(fmt::format("inspection profile `{}` contains a nested scope override for `{}`", label, id)));
    }
    auto scope_flag = TRY(observed_inspection_boolean(scope, "enabled", id, text, label));
    // Scopes follow the rule for tools: a missing flag is false, so an approved tool drifts if one
    // of its scopes lacks `enabled`.
    const bool value = scope_flag ? scope_flag->value : false;
    if (value != approved) drifts = true;
    if (value) {
      flagged = true;
      scope_enabled = true;
    }
    auto scope_level = TRY(observed_inspection_level(scope, id, text, label));
    if (approved && (!scope_level || scope_level->value != "WARNING")) drifts = true;
    if (scope_flag) observed.booleans.push_back(*scope_flag);
    if (scope_level) observed.levels.push_back(*scope_level);
    if (approved && (!scope_level || !scope_flag)) {
      std::string insertion;
      if (!scope_level) insertion += " level=\"WARNING\"";
      if (!scope_flag) insertion += " enabled=\"true\"";
      // Unlike a tool, a scope has no required attribute, so the position is worked out for the
      // case without attributes too.
      auto offset = TRY(inspection_attribute_insertion_offset(scope, text, label));
      observed.attribute_insertions.push_back({std::move(insertion), offset});
    }
  }
  if (drifts) observed.drift_ids.push_back(id);
  if (flagged) observed.flagged_ids.push_back(id);
  // With enabled="true", enabled_by_default="false" and one enabled scope, the tool is active;
  // with that scope off it is not. A tool with enabled="false" and an enabled scope is flagged but
  // not active.
  if (tool_flag && (default_flag || scope_enabled)) observed.active_ids.push_back(id);
  return {};
}

}  // namespace

// The limit is in bytes, not characters: 512 pass, 513 are refused. The selector and the profile
// files go through the same check, so a name accepted in one is acceptable in the other.
Status validate_inspection_profile_name(std::string_view name, std::string_view label) {
  if (name.empty() || name.size() > kProfileNameLimit || text::has_control_or_invalid(name)) {
    return std::unexpected(
        refusal(fmt::format("inspection profile name in `{}` is empty or exceeds its safety limits", label)));
  }
  return {};
}

Result<InspectionProfileSelection> read_inspection_profile_selection(const LightweightIdeContext& context) {
  const auto& selector_path = context.inspection_profiles_settings_path;
  const auto path = shown(selector_path);
  auto text = TRY(read_optional_bounded_confined_file(context.project_root, selector_path, kInspectionProfileLimit,
                                                      false, "inspection profile selector"));
  // A missing selector is a valid state: the project-level profile `Project Default` applies. The
  // empty text keeps this apart from a selector file that exists and names the same profile.
  if (!text) return InspectionProfileSelection{"Project Default", std::nullopt, true};
  auto document = xml_metadata::parse(*text);
  if (!document) {
    return std::unexpected(
        refusal(fmt::format("failed to parse inspection profile selector `{}`: {}", path, document.error().text())));
  }
  const auto root = document->root_element();
  std::vector<Node> components;
  for (auto node : elements_named(document->root(), "component")) {
    if (node.attribute("name") == kManagerComponent) components.push_back(node);
  }
  // Having none is refused as well as having several: once the file exists, it must state the
  // selection in one place.
  if (components.size() != 1) {
    return std::unexpected(refusal(fmt::format(
        "inspection profile selector `{}` must contain exactly one `{}` component", path, kManagerComponent)));
  }
  const auto component = components.front();
  // The component may be the document's root element or a direct child of it; anything deeper is
  // refused.
  if (component != root && !is_direct_child_of(component, root)) {
    return std::unexpected(
        refusal(fmt::format("inspection profile selector `{}` contains a nested manager component", path)));
  }
  std::vector<Node> settings;
  for (auto node : elements_named(component, "settings")) {
    if (node != component) settings.push_back(node);
  }
  // No <settings> element is acceptable and leaves both options at their defaults. With two, it
  // would be unclear which one counts.
  if (settings.size() > 1) {
    return std::unexpected(
        refusal(fmt::format("inspection profile selector `{}` contains multiple <settings> elements", path)));
  }
  std::optional<Node> only_settings;
  if (!settings.empty()) only_settings = settings.front();
  auto name = TRY(selector_option(component, only_settings, "PROJECT_PROFILE", path));
  auto use_project = TRY(selector_option(component, only_settings, "USE_PROJECT_PROFILE", path));
  // The text is moved only now, after both options have been copied into strings of their own, so
  // the selection does not depend on the parsed document.
  InspectionProfileSelection selection{name.value_or("Project Default"), std::move(*text), true};
  TRY(validate_inspection_profile_name(selection.name, path));
  // Without this option the selection stays at project level, as set above.
  if (use_project) {
    auto value = ascii_boolean(*use_project);
    if (!value) {
      return std::unexpected(refusal(
          fmt::format("inspection profile selector `{}` has a non-boolean `{}` value", path, "USE_PROJECT_PROFILE")));
    }
    selection.project_level = *value;
  }
  return selection;
}

// Walks down from `/` one component at a time and refuses symbolic links at each step, because
// O_NOFOLLOW on a full path would guard just its last component. The result holds the open
// directory and the metadata of the root and the two levels below it.
Result<OpenedInspectionProfilesDirectory> open_inspection_profiles_directory(const LightweightIdeContext& context) {
  const auto& root = context.project_root;
  struct stat root_metadata {};
  if (::lstat(root.c_str(), &root_metadata) != 0) return std::unexpected(io_error_now());
  platform::UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) return std::unexpected(io_error_now());
  for (const auto& component : root.relative_path()) {
    const auto& name = component.native();
    // These parts name no child to open. Dropping `..` can lead the walk to a different directory
    // than the path means, which the identity comparison after the loop is there to refuse.
    if (name.empty() || name == "." || name == "..") continue;
    platform::UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(io_error_now());
    current = std::move(next);
  }
  OpenedInspectionProfilesDirectory opened;
  struct stat metadata {};
  if (::fstat(current.get(), &metadata) != 0) return std::unexpected(io_error_now());
  // The root was looked up by its path first and reached by the walk second. Differing identities
  // mean that the two did not arrive at the same directory.
  if (!same_identity(metadata, root_metadata)) {
    return std::unexpected(refusal(fmt::format("Lightweight IDE project root changed while `{}` was opened",
                                               shown(context.inspection_profiles_dir))));
  }
  // The order of these entries matters: root first, then `.idea`, then `inspectionProfiles`. The
  // later comparison goes by position.
  opened.identities.push_back(metadata);
  for (const char* name : {".idea", "inspectionProfiles"}) {
    platform::UniqueFd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(io_error_now());
    if (::fstat(next.get(), &metadata) != 0) return std::unexpected(io_error_now());
    opened.identities.push_back(metadata);
    current = std::move(next);
  }
  opened.descriptor = std::move(current);
  return opened;
}

// The order of steps matters: the selector is read before and after the candidates, so that the
// name and the files belong to one moment. Callers must check for an unresolved reason as well as
// for an error.
Result<ObservedInspectionProfile> read_observed_inspection_profile_for_context(const LightweightIdeContext& context) {
  const auto selection = TRY(read_inspection_profile_selection(context));
  const auto& selector_text = selection.selector_text;
  // An application-level profile lies outside the project, so the search ends here with a reason
  // and no candidate is read.
  if (!selection.project_level) {
    return unresolved(fmt::format("Lightweight IDE cannot manage inspections because Studio uses the "
                                  "application-level inspection profile `{}`; select a project inspection profile "
                                  "to enable this optimization",
                                  selection.name),
                      selector_text);
  }
  const auto& directory = context.inspection_profiles_dir;
  struct stat metadata {};
  // Only a missing directory is an ordinary unresolved state; other failures, such as denied
  // access, are returned as errors.
  if (::lstat(directory.c_str(), &metadata) != 0) {
    if (errno == ENOENT) {
      return unresolved(fmt::format("Lightweight IDE cannot verify inspections because the project "
                                    "inspection-profile directory `{}` is missing",
                                    shown(directory)),
                        selector_text);
    }
    return std::unexpected(io_error_now());
  }
  // lstat does not follow links, so a symbolic link to a directory also ends here.
  if (!S_ISDIR(metadata.st_mode)) {
    return unresolved(fmt::format("Lightweight IDE cannot verify inspections because `{}` is not a regular project "
                                  "inspection-profile directory",
                                  shown(directory)),
                      selector_text);
  }
  TRY(validate_directory_chain(context.project_root, directory, false));
  // Enumeration failures, I/O errors included, become an unresolved reason. The selector's size is
  // passed on as the starting value of the aggregate byte count, and is 0 when there is no
  // selector file.
  auto candidates = enumerate_candidates(context, selector_text ? selector_text->size() : 0);
  if (!candidates) {
    return unresolved(fmt::format("Lightweight IDE cannot safely enumerate project inspection profiles: {}",
                                  candidates.error().text()),
                      selector_text);
  }
  // These pointers refer to elements of `candidates`, which must not be changed or moved while
  // they are in use.
  std::vector<const InspectionProfileCandidate*> matches;
  for (const auto& candidate : *candidates) {
    // A candidate without a readable name blocks the resolution even if another one matches,
    // because it might be a second file declaring the selected name.
    auto name = candidate_profile_name(candidate);
    if (!name) {
      return unresolved(fmt::format("Lightweight IDE cannot safely resolve the active inspection profile because "
                                    "`{}` is invalid: {}",
                                    shown(candidate.path), name.error().text()),
                        selector_text);
    }
    if (*name == selection.name) matches.push_back(&candidate);
  }
  // A selection changed in the meantime would make the match above answer an outdated question.
  // The result is then unresolved, and this function does not retry.
  if (TRY(read_inspection_profile_selection(context)) != selection) {
    return unresolved(
        "Lightweight IDE cannot verify inspections because the active inspection-profile selector "
        "changed while candidate profiles were read",
        selector_text);
  }
  if (matches.empty()) {
    return unresolved(fmt::format("Lightweight IDE cannot verify inspections because the selected project inspection "
                                  "profile `{}` was not found",
                                  selection.name),
                      selector_text);
  }
  // Two files such as `a.xml` and `b.xml` can declare the same name, as matching goes by the
  // declared name and not the file name. Neither is preferred.
  if (matches.size() > 1) {
    return unresolved(fmt::format("Lightweight IDE cannot verify inspections because multiple project inspection "
                                  "files declare the selected profile `{}`",
                                  selection.name),
                      selector_text);
  }
  const auto& match = *matches.front();
  auto relative = TRY(normalized_profile_relative_path(context.project_root, match.path));
  // Inspects the snapshot that supplied the name, so no change on disk can come between matching
  // and inspecting. From here on a malformed profile is an error and no longer an unresolved
  // state.
  auto observed = TRY(inspect_inspection_profile_xml(match.text, shown(match.path)));
  if (observed.profile_name != selection.name) {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE inspection profile `{}` changed identity while it was inspected", shown(match.path))));
  }
  // The XML inspection sees just the text and a label, so the location and the selector text are
  // filled in here.
  observed.path = match.path;
  observed.relative_path = std::move(relative);
  observed.selector_text = selector_text;
  return observed;
}

// Profiles are counted at any depth, so a second one nested elsewhere is refused and not ignored.
// Two layouts pass: <profile> as the root, or as a direct child of the manager component.
Result<Node> inspection_profile_node(const xml_metadata::Document& document, std::string_view label) {
  auto profiles = elements_named(document.root(), "profile");
  if (profiles.size() != 1) {
    return std::unexpected(
        refusal(fmt::format("inspection profile `{}` must contain exactly one <profile> element", label)));
  }
  const auto profile = profiles.front();
  const auto root = document.root_element();
  if (profile == root) return profile;
  if (root.has_local_name("component") && root.attribute("name") == kManagerComponent &&
      is_direct_child_of(profile, root)) {
    return profile;
  }
  return std::unexpected(refusal(fmt::format(
      "inspection profile `{}` must be a <profile> root or one direct profile inside `{}`", label, kManagerComponent)));
}

Result<std::string> inspection_profile_name_from_node(const Node& profile, std::string_view label) {
  std::vector<Node> names;
  // Only direct children count. An option called `myName` deeper down, for example inside a tool,
  // neither supplies the name nor counts as a duplicate.
  for (auto child : profile.children()) {
    if (child.has_local_name("option") && child.attribute("name") == "myName") names.push_back(child);
  }
  if (names.size() != 1) {
    return std::unexpected(
        refusal(fmt::format("inspection profile `{}` must contain exactly one direct `{}` option", label, "myName")));
  }
  auto value = names.front().attribute("value");
  if (!value) return std::unexpected(refusal(fmt::format("inspection profile `{}` has no display name value", label)));
  TRY(validate_inspection_profile_name(*value, label));
  return std::string(*value);
}

// Has three outcomes: empty when the attribute is absent, an error when its value or range is
// unusable, and otherwise the value with its position. The caller decides what absence means.
Result<std::optional<ObservedInspectionBoolean>> observed_inspection_boolean(const Node& element,
                                                                             std::string_view attribute,
                                                                             std::string_view inspection_id,
                                                                             std::string_view text,
                                                                             std::string_view label) {
  const auto* found = unprefixed_attribute(element, attribute);
  if (!found) return std::optional<ObservedInspectionBoolean>();
  auto value = ascii_boolean(found->value);
  if (!value) {
    return std::unexpected(
        refusal(fmt::format("inspection `{}` in `{}` has a non-boolean `{}` flag", inspection_id, label, attribute)));
  }
  // A value that was written with a character reference, and so reads differently in the source,
  // is refused here even though it parses as a boolean.
  if (!exact_value_range(*found, text)) {
    return std::unexpected(
        refusal(fmt::format("inspection `{}` in `{}` has an ambiguous `{}` range", inspection_id, label, attribute)));
  }
  return std::optional<ObservedInspectionBoolean>(
      ObservedInspectionBoolean{std::string(inspection_id), found->value_range, *value});
}

// Returns the level as written and does not restrict it to known names; the caller compares it
// with the one it expects.
Result<std::optional<ObservedInspectionLevel>> observed_inspection_level(const Node& element,
                                                                         std::string_view inspection_id,
                                                                         std::string_view text,
                                                                         std::string_view label) {
  const auto* found = unprefixed_attribute(element, "level");
  if (!found) return std::optional<ObservedInspectionLevel>();
  if (!exact_value_range(*found, text)) {
    return std::unexpected(
        refusal(fmt::format("inspection `{}` in `{}` has an ambiguous `level` range", inspection_id, label)));
  }
  return std::optional<ObservedInspectionLevel>(
      ObservedInspectionLevel{std::string(inspection_id), std::string(found->value), found->value_range});
}

Result<std::size_t> inspection_attribute_insertion_offset(const Node& element, std::string_view text,
                                                          std::string_view label) {
  auto attributes = element.attributes();
  // With attributes present, new ones go directly after the first, a position known from its range
  // without searching for the end of the tag.
  if (!attributes.empty()) return attributes.front().range.end;
  if (!element.namespace_uri().empty()) {
    return std::unexpected(
        refusal(fmt::format("inspection profile `{}` uses a namespaced <{}> element that cannot be safely updated",
                            label, element.local_name())));
  }
  // Without attributes, the position follows the tag name. For `<scope/>` starting at offset 100,
  // the expected text `<scope` has 6 bytes, so the result is 106, just before the slash. The
  // source must really begin with that text, or the offset could fall inside something else.
  const auto start = element.range().start;
  const auto expected = fmt::format("<{}", element.tag_name());
  if (text.substr(start, expected.size()) != expected) {
    return std::unexpected(
        refusal(fmt::format("inspection profile `{}` has an ambiguous <{}> opening tag", label, element.tag_name())));
  }
  return start + expected.size();
}

Result<ObservedInspectionProfile> inspect_inspection_profile_xml(const std::optional<std::string>& text,
                                                                 std::string_view label) {
  // An absent text is reported as unresolved and not as an error. An empty string is different: it
  // goes on to the parser.
  if (!text) {
    ObservedInspectionProfile missing;
    missing.unresolved_reason =
        "Lightweight IDE cannot verify the approved inspection allowlist because the active project inspection "
        "profile is missing";
    return missing;
  }
  // Checked here as well, because the text may come from a caller that did not take it from a
  // size-limited read.
  if (text->size() > kInspectionProfileLimit) {
    return std::unexpected(refusal(
        fmt::format("inspection profile `{}` exceeds its {}-byte safety limit", label, kInspectionProfileLimit)));
  }
  auto document = xml_metadata::parse(*text);
  if (!document) {
    return std::unexpected(
        refusal(fmt::format("failed to parse inspection profile `{}`: {}", label, document.error().text())));
  }
  const auto profile = TRY(inspection_profile_node(*document, label));
  ObservedInspectionProfile observed;
  observed.profile_name = TRY(inspection_profile_name_from_node(profile, label));
  // Exactly one of two results is recorded: the value range of an existing `is_locked`, or the
  // offset at which the attribute can be added.
  if (const auto* lock = unprefixed_attribute(profile, "is_locked")) {
    auto value = ascii_boolean(lock->value);
    if (!value) {
      return std::unexpected(
          refusal(fmt::format("inspection profile `{}` has a non-boolean `{}` attribute", label, "is_locked")));
    }
    if (!exact_value_range(*lock, *text)) {
      return std::unexpected(
          refusal(fmt::format("inspection profile `{}` has an ambiguous `{}` attribute range", label, "is_locked")));
    }
    observed.lock_value_range = lock->value_range;
    observed.locked = *value;
  } else {
    observed.lock_insertion_offset = TRY(inspection_attribute_insertion_offset(profile, *text, label));
  }
  // Tools are collected from the whole document and then checked for their place, so a tool
  // outside the profile is refused, not missed. Testing the count first also bounds the duplicate
  // search, which compares each id with those before it.
  auto tools = elements_named(document->root(), "inspection_tool");
  if (tools.size() > kInspectionToolLimit) {
    return std::unexpected(refusal(
        fmt::format("inspection profile `{}` contains more than {} inspection tools", label, kInspectionToolLimit)));
  }
  for (const auto& tool : tools) {
    if (!is_direct_child_of(tool, profile)) {
      return std::unexpected(refusal(fmt::format("inspection profile `{}` contains a nested or misplaced <{}> element",
                                                 label, "inspection_tool")));
    }
  }
  for (const auto& tool : tools) TRY(observe_tool(tool, *text, label, observed));
  // The tool pass sees just the scopes inside tools. This pass covers the document, so a scope
  // placed directly under the profile, for example, is refused too.
  for (auto scope : elements_named(document->root(), "scope")) {
    auto parent = scope.parent();
    if (!parent || !parent->has_local_name("inspection_tool") || !is_direct_child_of(*parent, profile)) {
      return std::unexpected(
          refusal(fmt::format("inspection profile `{}` contains a misplaced scope override", label)));
    }
  }
  const auto root = document->root_element();
  std::optional<Node> marker;
  // Comments are recognised as markers by their trimmed beginning; other comments are left alone.
  // The whole document is searched so that a second marker is found wherever it stands.
  for (auto node : document->root().descendants()) {
    if (node.kind() != xml_metadata::NodeKind::comment) continue;
    if (!text::trim(node.text().value_or("")).starts_with(kInspectionMarkerPrefix)) continue;
    if (marker) {
      return std::unexpected(
          refusal(fmt::format("inspection profile `{}` contains multiple Lightweight IDE transaction markers", label)));
    }
    marker = node;
  }
  if (marker) {
    // XML allows comments before and after the root element. A marker there is refused; it must be
    // a direct child of the root.
    if (!is_direct_child_of(*marker, root)) {
      return std::unexpected(refusal(fmt::format(
          "inspection profile `{}` places its Lightweight IDE transaction marker outside the XML root", label)));
    }
    // A comment that starts like a marker but carries no valid id is an error. Treating it as an
    // ordinary comment would report the profile as unmarked.
    auto id = marker_transaction_id(marker->text().value_or(""), kInspectionMarkerPrefix);
    if (!id || !valid_transaction_id(*id)) {
      return std::unexpected(refusal(
          fmt::format("inspection profile `{}` contains an invalid Lightweight IDE transaction marker", label)));
    }
    observed.marker_range = marker->range();
    observed.transaction_id = std::move(*id);
  }
  observed.root_range = root.range();
  observed.profile_range = profile.range();
  // Sorting is left until the tools have been observed. The booleans, levels and insertions are
  // not sorted and keep the order in which they were found.
  sort_unique(observed.inspection_ids);
  sort_unique(observed.flagged_ids);
  sort_unique(observed.active_ids);
  sort_unique(observed.drift_ids);
  // The ranges and offsets recorded above count bytes in exactly this text. They no longer hold
  // once an edit shifts the bytes before them.
  observed.text = *text;
  observed.inspection_tool_count = tools.size();
  return observed;
}

// Turns a path kept in the restoration state back into a full path, and accepts it only if it
// names an XML file directly in the profiles directory. The different failures share one message,
// which points to the state file.
Result<std::filesystem::path> inspection_profile_path_from_relative(const LightweightIdeContext& context,
                                                                    std::string_view relative_path) {
  auto inconsistent = [&] {
    return std::unexpected(refusal(
        fmt::format("Lightweight IDE inspection state `{}` is internally inconsistent; refusing an ambiguous restore",
                    shown(context.inspection_provenance_path))));
  };
  // The form is checked before the path is joined to the project root, because joining an absolute
  // path would replace the root altogether.
  if (relative_path.empty() || relative_path.size() > kRelativePathLimit || !is_plain_relative_path(relative_path)) {
    return inconsistent();
  }
  auto path = context.project_root / std::filesystem::path(std::string(relative_path));
  // The parent must be the profiles directory itself, so `.idea/inspectionProfiles/sub/a.xml` is
  // refused. The selector also lies there and ends in `.xml`, so it has to be excluded by name.
  if (!same_path(path.parent_path(), context.inspection_profiles_dir) ||
      same_path(path, context.inspection_profiles_settings_path) || path.extension() != ".xml") {
    return inconsistent();
  }
  return path;
}

}  // namespace velmora::lightweight_ide
