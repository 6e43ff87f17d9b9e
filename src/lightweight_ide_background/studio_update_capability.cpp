/*
 * Answers one yes-or-no question by following a chain: idea.properties names the plug-in
 * directory, its library is listed, and the main archive found there is examined for its entries
 * and descriptor. Yes and no are kept apart from "cannot tell", which is returned as a refusal
 * through `refuse`. Each input has an upper bound that is checked before or while it is read.
 * Whatever was looked at first is looked at again after use, in reverse order: the archive, then
 * the directory, then the properties text. An answer is returned only if all of these still match.
 */
#include "lightweight_ide_background/studio_update_capability.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "confined_fs/target.hpp"
#include "lightweight_ide/bounded_read.hpp"
#include "platform/file_status.hpp"
#include "platform/libarchive.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"
#include "zip/records.hpp"

namespace velmora::lightweight_ide::background_capability {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr std::uint64_t kPropertiesLimit = 262'144;
constexpr std::uint64_t kArchiveLimit = 33'554'432;
// The fixed part of a ZIP end record is 22 bytes and its comment at most 65,535, so 22 + 65,535 =
// 65,557 bytes from the end of the file are enough to find it.
constexpr std::uint64_t kFooterWindow = 65'557;
constexpr std::uint64_t kDirectoryLimit = 4'194'304;
constexpr std::uint32_t kEntryLimit = 16'384;
constexpr std::uint64_t kEntryByteLimit = 262'144;
constexpr std::size_t kListingLimit = 256;
// Candidates are counted by name before they are opened, so the fifth is refused unread. Only a
// single one can lead to a positive answer.
constexpr std::size_t kCandidateLimit = 4;
constexpr std::string_view kDescriptorName = "META-INF/plugin.xml";
constexpr std::array<std::string_view, 2> kCapabilityClasses = {
    "com/zedorizid/studio/settings/StudioSettings.class", "com/zedorizid/studio/update/StudioUpdateService.class"};

std::unexpected<VelmoraError> refuse(std::string_view reason) { return std::unexpected(capability_error(reason)); }

// Called at both ends of the inspection, and the two results are compared whole. Any edit in
// between is noticed, even one to an unrelated line.
Result<std::optional<std::string>> read_properties(const LightweightIdeContext& context) {
  return read_optional_bounded_confined_file(context.project_root,
                                             context.project_root / ".idea/settings/idea.properties", kPropertiesLimit,
                                             false, "Studio plugin-path capability");
}

// A backslash is not an end here: the scan in `plugins_path_setting` steps over an escaped
// separator before it asks.
bool is_key_end(char32_t c) { return c == ' ' || c == ':' || c == '=' || text::is_unicode_white_space(c); }

// The code point at `i` of valid UTF-8 text and its length.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  // `i` must be at the first byte of a character; a continuation byte would be taken for the start
  // of a two-byte one. For C3 A9 the length is 2 and the mask 0xFF >> 3 = 0x1F, which leaves 3;
  // then (3 << 6) | 0x29 = 233, U+00E9.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? b : b & (0xFF >> (length + 1));
  // The bound stops reads past a cut-off character, but the full length is still returned, so a
  // caller's index can end up beyond the text.
  for (std::size_t k = 1; k < length && i + k < s.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, length};
}

// The decoded `idea.plugins.path` value, when the file names one.
Result<std::optional<std::string>> plugins_path_setting(std::string_view text) {
  std::optional<std::string> found;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    auto end = text.find('\n', begin);
    // The last line ends at text.size(), and that is what stops the loop. Empty text, or text that
    // ends in a newline, gives one final empty line.
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(begin, end - begin);
    begin = end + 1;
    // A carriage return is dropped only as part of a line ending. One that closes the file without
    // a newline stays in the value, where the control-character test in `plugin_directory` refuses
    // it.
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    line = text::trim_start(line);
    if (line.empty() || line.front() == '#' || line.front() == '!') {
      if (end == text.size()) break;
      continue;
    }
    std::size_t key_end = 0;
    while (key_end < line.size()) {
      // An escape is skipped together with the whole character after it, so an escaped separator
      // stays in the key. In `a\:b=c` the scan goes from 0 to 1, jumps to 3, and stops at the `=`
      // at 4; the key `a\:b` then decodes to `a:b`.
      if (line[key_end] == '\\') {
        key_end += key_end + 1 < line.size() ? 1 + code_point(line, key_end + 1).second : 1;
        continue;
      }
      auto [c, length] = code_point(line, key_end);
      if (is_key_end(c)) break;
      key_end += length;
    }
    auto key = TRY(decode_property(line.substr(0, key_end)));
    // The separator is white space, at most one `=` or `:`, then more white space. A second sign
    // belongs to the value: `k = =v` gives `=v`.
    auto rest = text::trim_start(line.substr(std::min(key_end, line.size())));
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) rest = text::trim_start(rest.substr(1));
    // The comparison uses the decoded key, so an escaped spelling counts as the same entry. A
    // second one is refused instead of letting either win.
    if (key == "idea.plugins.path") {
      if (found) return refuse("multiple idea.plugins.path entries were found");
      found = TRY(decode_property(rest));
    } else {
      // An odd run of backslashes at the end of a line continues the entry, and the next line
      // would then be misread as an entry of its own. `a=b\` is refused, while `a=b\\` ends in one
      // escaped backslash and passes. For the wanted key, `decode_property` makes this refusal.
      std::size_t backslashes = 0;
      while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 1) return refuse("continued idea.properties entries are unsupported");
    }
    if (end == text.size()) break;
  }
  return found;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, length] = code_point(text, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    i += length;
  }
  return false;
}

Result<fs::path> plugin_directory(const LightweightIdeContext& context, const std::optional<std::string>& setting) {
  if (!setting) return context.profile_config_dir / "plugins";
  const std::string& value = *setting;
  if (value.empty() || has_control_character(value)) return refuse("idea.plugins.path is empty or malformed");
  auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (value.starts_with(prefix)) return std::string_view(value).substr(prefix.size());
    return std::nullopt;
  };
  // Placeholders are recognised only at the start of the value and only in these spellings; any
  // other value that is not absolute is taken relative to the project root. Joining with an
  // absolute remainder replaces the base, so `$PROJECT_DIR$//opt` becomes `/opt` and has to pass
  // the containment test below.
  fs::path directory;
  if (value == "${idea.config.path}") {
    directory = context.profile_config_dir;
  } else if (auto rest = rest_after("${idea.config.path}/")) {
    directory = context.profile_config_dir / *rest;
  } else if (value == "$PROJECT_DIR$" || value == "${PROJECT_DIR}") {
    directory = context.project_root;
  } else if (auto project = rest_after("$PROJECT_DIR$/")) {
    directory = context.project_root / *project;
  } else if (auto braced = rest_after("${PROJECT_DIR}/")) {
    directory = context.project_root / *braced;
  } else if (fs::path(value).is_absolute()) {
    directory = value;
  } else {
    directory = context.project_root / value;
  }
  bool climbs = false;
  for (const auto& part : directory) climbs = climbs || part == "..";
  // A `$` left over at this point means a placeholder that was not resolved. The `..` test must
  // come before normalize_path, since normalizing can fold such a step away.
  if (directory.native().find('$') != std::string::npos || climbs || !path_is_under(directory, context.project_root)) {
    return refuse("idea.plugins.path is unresolved or outside the project");
  }
  return normalize_path(directory);
}

// pread may return fewer bytes than asked for, so the loop collects until `size` is reached; an
// early end of file means the file is shorter than measured. The buffer is allocated up front, so
// callers must bound `size` first.
Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t size) {
  std::string out(size, '\0');
  std::uint64_t done = 0;
  while (done < size) {
    auto got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(VelmoraError::io_errno(errno));
    }
    if (got == 0) return refuse("the Studio archive changed or exceeds its safety bound");
    done += static_cast<std::uint64_t>(got);
  }
  return out;
}

struct DirectoryEntry {
  std::string name;
  std::uint64_t uncompressed_size = 0;
};

// The end-of-central-directory record and the central directory's entries.
Result<std::vector<DirectoryEntry>> central_directory(int fd, std::uint64_t size) {
  auto window = std::min(size, kFooterWindow);
  auto tail = TRY(read_at(fd, size - window, window));
  const auto record = zip::find_end_record(tail, 0, zip::CommentEnd::exact);
  if (!record) return refuse("missing supported JAR directory footer");
  const zip::EndRecord end = *zip::parse_end_record(std::string_view(tail).substr(*record));
  std::uint32_t count = end.total_entries;
  std::uint64_t directory_size = end.directory_size;
  std::uint64_t directory_offset = end.directory_offset;
  // Turns the position in the window into one in the file. With a size of 100,000 the window
  // starts at 34,443, and a record at 65,535 in it lies at 99,978, 22 bytes before the end.
  std::uint64_t record_position = size - window + *record;
  // The directory has to end exactly where the end record begins, which also keeps the read below
  // inside the file. The sum is formed in 64 bits. Archives split over several disks are refused.
  if (end.this_disk != 0 || end.directory_disk != 0 || end.disk_entries != count || count < 1 || count > kEntryLimit ||
      directory_size > kDirectoryLimit || directory_offset + directory_size != record_position) {
    return refuse("unsupported or oversized Studio archive directory");
  }
  auto directory = TRY(read_at(fd, directory_offset, directory_size));
  std::vector<DirectoryEntry> entries;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Records vary in length, so `at` advances by the size each one reports. That size is checked
    // against the buffer before the name is cut out.
    const auto header = zip::parse_central_header(std::string_view(directory).substr(at));
    if (!header || at + header->size() > directory.size()) {
      return refuse("invalid Studio archive: truncated central directory record");
    }
    entries.push_back({directory.substr(at + zip::kCentralHeaderSize, header->name_length), header->uncompressed_size});
    at += static_cast<std::size_t>(header->size());
  }
  return entries;
}

// The descriptor's text, decompressed by the ZIP reader from the start of the file.
Result<std::string> descriptor_text(int fd) {
  const auto* zip = TRY(platform::libarchive());
  std::unique_ptr<struct archive, decltype(zip->read_free)> reader(zip->read_new(), zip->read_free);
  if (!reader) return refuse("invalid plugin descriptor: could not create a ZIP reader");
  zip->read_support_format_zip(reader.get());
  // The duplicate shares its file offset with `fd`, hence the rewind before the reader starts.
  // `read_at` is unaffected, as pread takes explicit offsets.
  auto reading = ::dup(fd);
  if (reading < 0) return std::unexpected(VelmoraError::io_errno(errno));
  UniqueFd owned(reading);
  if (::lseek(reading, 0, SEEK_SET) < 0) return std::unexpected(VelmoraError::io_errno(errno));
  auto reason = [&] {
    return std::string(zip->error_string(reader.get()) ? zip->error_string(reader.get()) : "unknown");
  };
  if (zip->read_open_fd(reader.get(), reading, 65'536) != ARCHIVE_OK) {
    return refuse(fmt::format("invalid plugin descriptor: {}", reason()));
  }
  struct archive_entry* entry = nullptr;
  while (true) {
    int status = zip->read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return refuse("invalid plugin descriptor: the descriptor entry was not found");
    // libarchive's status codes fall as severity rises, so a mere warning passes and only worse
    // results are refused.
    if (status < ARCHIVE_WARN) return refuse(fmt::format("invalid plugin descriptor: {}", reason()));
    const char* name = zip->entry_pathname(entry);
    if (name != nullptr && std::string_view(name) == kDescriptorName) break;
  }
  std::string text;
  std::array<char, 16'384> buffer{};
  while (true) {
    auto got = zip->read_data(reader.get(), buffer.data(), buffer.size());
    if (got < 0) return refuse(fmt::format("invalid plugin descriptor: {}", reason()));
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
    // Counts the bytes really decompressed; the size listed in the archive's directory is only a
    // claim and is tested separately by the caller.
    if (text.size() > kEntryByteLimit) return refuse("the Studio descriptor exceeds its safety bound");
  }
  if (!text::is_valid_utf8(text)) return refuse("invalid plugin XML: the descriptor is not UTF-8");
  return text;
}

// Text that cannot be parsed or has another root is refused, while a well-formed descriptor that
// lacks the declaration gives false. Only an id directly under the root counts, and only services
// directly inside a matching `extensions` element.
Result<bool> descriptor_declares_capability(std::string_view text) {
  auto parsed = xml_metadata::parse(text);
  if (!parsed) return refuse(fmt::format("invalid plugin XML: {}", parsed.error().text()));
  auto root = parsed->root_element();
  if (root.tag_name() != "idea-plugin") return refuse("unexpected Studio descriptor root");
  std::vector<std::string> ids;
  std::size_t services = 0;
  for (auto child : root.children()) {
    if (!child.is_element()) continue;
    if (child.tag_name() == "id") {
      // The id may be split over several text nodes, for instance by a comment, so the pieces are
      // joined before trimming.
      std::string id;
      for (auto part : child.children()) {
        if (part.is_text()) id += part.text().value_or("");
      }
      ids.emplace_back(text::trim(id));
    } else if (child.tag_name() == "extensions" && child.attribute("defaultExtensionNs") == "com.intellij") {
      for (auto service : child.children()) {
        if (service.is_element() && service.tag_name() == "applicationService" &&
            service.attribute("serviceImplementation") == "com.zedorizid.studio.settings.StudioSettings") {
          ++services;
        }
      }
    }
  }
  // Exactly one of each is required: a second id or a second registration of the service also
  // gives false.
  return ids.size() == 1 && ids[0] == "com.zedorizid.studio" && services == 1;
}

// The change time is compared along with the modification time, because a program can set the
// latter back after an edit. The access time is left out, as reading may alter it.
bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// One candidate archive: whether it has the capability.
Result<bool> archive_has_capability(int directory, const std::string& name) {
  struct stat looked {};
  if (::fstatat(directory, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(VelmoraError::io_errno(errno));
  }
  if (!S_ISREG(looked.st_mode)) return refuse("the Studio archive is not a regular non-symlink file");
  // O_NOFOLLOW refuses a symlink put in place since the lookup, and O_NONBLOCK keeps the open from
  // hanging if the name has become a FIFO.
  int raw = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::unexpected(VelmoraError::io_errno(errno));
  UniqueFd file(raw);
  auto opened = TRY(platform::fstat_fd(file.get()));
  // Ties the open file to the one looked up by device and inode. A file with a second hard link is
  // refused as well.
  if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1 || opened.st_dev != looked.st_dev ||
      opened.st_ino != looked.st_ino || static_cast<std::uint64_t>(opened.st_size) > kArchiveLimit) {
    return refuse("the Studio archive changed or exceeds its safety bound");
  }
  auto size = static_cast<std::uint64_t>(opened.st_size);
  if (size < 22 || size > kArchiveLimit) return refuse("invalid Studio archive size");
  auto entries = TRY(central_directory(file.get(), size));
  // The views point into the strings of `entries`, which must not be changed while the set is in
  // use.
  std::set<std::string_view> names;
  for (const auto& entry : entries) names.insert(entry.name);
  if (names.size() != entries.size()) return refuse("duplicate Studio archive entries");

  const DirectoryEntry* descriptor = nullptr;
  std::array<bool, 2> classes{};
  for (const auto& entry : entries) {
    if (entry.name == kDescriptorName) {
      if (descriptor != nullptr) return refuse("duplicate Studio plugin descriptors");
      descriptor = &entry;
    }
    for (std::size_t i = 0; i < kCapabilityClasses.size(); ++i) {
      if (entry.name != kCapabilityClasses[i]) continue;
      // Only the size listed in the directory is tested; the contents of the class files are not
      // read.
      if (classes[i] || entry.uncompressed_size < 8 || entry.uncompressed_size > kEntryByteLimit) {
        return refuse("duplicate or malformed Studio capability class");
      }
      classes[i] = true;
    }
  }
  bool capable = false;
  if (descriptor != nullptr) {
    if (descriptor->uncompressed_size > kEntryByteLimit)
      return refuse("the Studio descriptor exceeds its safety bound");
    // The descriptor is parsed before the class flags are considered, so a malformed one is
    // refused even when a class is absent.
    capable = TRY(descriptor_declares_capability(TRY(descriptor_text(file.get())))) && classes[0] && classes[1];
  }
  // Checked both ways: the name shows whether another file has taken its place, the descriptor
  // whether the open file itself was altered.
  struct stat again {};
  if (::fstatat(directory, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(VelmoraError::io_errno(errno));
  }
  auto reopened = TRY(platform::fstat_fd(file.get()));
  if (!same_state(again, opened) || !same_state(reopened, opened)) {
    return refuse("the Studio archive changed during inspection");
  }
  return capable;
}

// `ij-studio.jar` and `ij-studio-2.jar` match; `ij-studiox.jar` does not.
bool is_candidate(std::string_view name) {
  return name == "ij-studio.jar" || (name.starts_with("ij-studio-") && name.ends_with(".jar"));
}

// A directory's modification time moves when an entry is added, removed or renamed, which is the
// change that matters for a listing.
bool same_directory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The library's answer: true, or a refusal; `directory` is open on it.
Result<bool> inspect_library(const UniqueFd& directory, const fs::path& library) {
  auto pinned = TRY(platform::fstat_fd(directory.get()));
  // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and
  // `directory` stays usable for opening the archives.
  int listing_fd = ::dup(directory.get());
  if (listing_fd < 0) return std::unexpected(VelmoraError::io_errno(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);
  if (!listing) {
    ::close(listing_fd);
    return std::unexpected(VelmoraError::io_errno(errno));
  }
  std::size_t seen = 0;
  std::size_t candidates = 0;
  std::size_t examined = 0;
  std::size_t capable = 0;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    auto* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(VelmoraError::io_errno(errno));
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++seen > kListingLimit) return refuse("the Studio library entry bound was exceeded");
    if (!is_candidate(name)) continue;
    if (++candidates > kCandidateLimit) return refuse("too many candidate Studio archives");
    // A refusal for one candidate ends the whole inspection; it is not passed over in favour of
    // the next.
    bool has = TRY(archive_has_capability(directory.get(), name));
    ++examined;
    if (has) ++capable;
  }
  // Opened again by path, to confirm that the path still leads to the directory that was listed.
  auto reopened = TRY(confined_fs::open_absolute_directory_nofollow(library, "Zedorizid Studio capability directory"));
  if (!same_directory(TRY(platform::fstat_fd(reopened.get())), pinned)) {
    return refuse("the selected plugin directory changed during inspection");
  }
  if (examined == 0) return refuse("the Studio library has no supported main archive");
  // Two candidates are refused even if just one is capable, and so is a single one that is not.
  // False therefore never comes from here.
  if (examined != 1 || capable != 1) return refuse("the Studio plugin descriptor or update capability is ambiguous");
  return true;
}

}  // namespace

VelmoraError capability_error(std::string_view reason) {
  return VelmoraError::message(
      fmt::format("Lightweight IDE cannot verify Zedorizid Studio automatic updates: {}", reason));
}

// Expects one key or value already cut from its line, without the separator. An escape with no
// special meaning yields the character itself, so `\:` becomes `:`; a lone backslash at the end is
// refused.
Result<std::string> decode_property(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return refuse("continued property");
    switch (text[i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        if (text.size() - i - 1 < 4) return refuse("malformed Unicode property escape");
        char32_t value = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
          char c = text[i + k];
          int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
          if (digit < 0) return refuse("malformed Unicode property escape");
          value = value * 16 + static_cast<char32_t>(digit);
        }
        // Each escape is decoded on its own, so half of a surrogate pair has no UTF-8 form and is
        // refused, even when its partner follows.
        if (value >= 0xD800 && value <= 0xDFFF) return refuse("malformed Unicode property escape");
        text::append_utf8(out, value);
        // Stops on the last digit; the loop's own increment then moves past it.
        i += 4;
        break;
      }
      default:
        out += text[i];
    }
  }
  return out;
}

Result<bool> studio_update_capability(const LightweightIdeContext& context) {
  auto properties = TRY(read_properties(context));
  std::optional<std::string> setting;
  if (properties) setting = TRY(plugins_path_setting(*properties));
  auto plugins = TRY(plugin_directory(context, setting));
  auto library = plugins / "ij-studio/lib";
  auto opened = confined_fs::open_absolute_directory_nofollow(library, "Zedorizid Studio capability directory");
  bool answer = false;
  if (!opened) {
    const auto* io = opened.error().as<VelmoraError::Io>();
    // Only a path that does not exist leaves the answer at false. Any other failure to open it is
    // passed on, since it says nothing about the capability.
    if (io == nullptr || !io->error.is(ENOENT)) return std::unexpected(opened.error());
  } else {
    // Needed for the default directory in particular, which `plugin_directory` returns without a
    // containment test.
    if (!path_is_under(library, context.project_root)) return refuse("the plugin library is outside the project");
    answer = TRY(inspect_library(*opened, library));
  }
  // Runs for a false answer too, and a file that has appeared or vanished since the first read
  // counts as a change.
  if (TRY(read_properties(context)) != properties) return refuse("the selected plugin path changed during inspection");
  return answer;
}

}  // namespace velmora::lightweight_ide::background_capability
