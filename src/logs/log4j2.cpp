/*
 * Turns a project's log4j2 XML into the path or paths of its daily server log. Both entry points
 * read the file through read_log4j2_source, parse it and have resolve_log4j2_document collect the
 * properties and expand the appender's fileName. resolve_log4j2 stops at those texts, while
 * resolve_log4j2_daily_file_candidates first refuses ambiguous documents and then looks on disk
 * for files matching the fixed name and the wildcard pattern. Both kinds of match pass through
 * insert_log4j2_daily_file_candidate, which filters them and keeps the shared set bounded and free
 * of duplicates.
 */
#include "logs/log4j2.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "logs/log_discovery.hpp"
#include "paths/paths.hpp"
#include "platform/file_status.hpp"
#include "platform/path_query.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::logs {
namespace {

// Each "$${" form stands before its "${" twin because replacement runs in this order. The shorter
// token is a substring of the longer one, so replacing it first would turn "$${gw:serverId}" into
// "$*" and leave a stray dollar sign.
constexpr std::array<std::string_view, 4> kServerIdTokens = {"$${gw:serverId}", "${gw:serverId}", "$${gw.pc.serverid}",
                                                             "${gw.pc.serverid}"};
constexpr std::string_view kDailyFileLog = "DailyFileLog";

// Replaces from left to right and continues after the inserted text, so a replacement that
// contains `from` cannot loop within one call. An empty `from` would match at every position and
// is refused.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Supplies the text put in place of the server-id tokens, trimmed and in lower case. HOSTNAME is
// consulted only when COMPUTERNAME is unset; a chosen value that is blank after trimming leads on
// to the program. A failed run, a non-zero status or blank output gives nothing, and the tokens
// then stay in the value.
std::optional<std::string> host_name() {
  const char* chosen = std::getenv("COMPUTERNAME");
  if (!chosen) chosen = std::getenv("HOSTNAME");
  if (chosen) {
    std::string name = text::ascii_lower(text::trim(chosen));
    if (!name.empty()) return name;
  }
  auto output = process::run_std_command_bounded(process::credential_free_std_command("hostname"), "hostname", 4096);
  if (!output || output->status != 0) return std::nullopt;
  std::string name = text::ascii_lower(text::trim(output->stdout_text));
  if (name.empty()) return std::nullopt;
  return name;
}

// An element without a name attribute yields an empty optional, which compares unequal to the
// wanted name, so no separate presence test is needed.
bool is_daily_file_log(const xml_metadata::Node& node) {
  return node.has_local_name("RollingFile") && node.attribute("name") == std::optional<std::string_view>(kDailyFileLog);
}

}  // namespace

Result<std::optional<std::pair<std::filesystem::path, std::string>>> read_log4j2_source(
    const project::ZedorizidProject& project) {
  const std::filesystem::path path = project.log4j2_xml();
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int error = errno;
    // A missing file or parent directory means the project has no configuration. Anything else,
    // such as a denied search permission, is reported so that it isn't mistaken for absence.
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    return VelmoraError::io_errno(error);
  }
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  // Opened without blocking and judged again by what was opened: a FIFO swapped in since is no
  // configuration either, and must not hold the watch until some writer comes.
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) {
    // The file can vanish between the stat and the open, so the same two errors count as absence
    // here too.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    return VelmoraError::io_errno(error);
  }
  status = TRY(platform::fstat_fd(file.get()));
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  // One byte past the reader's bound is enough for the parse to refuse an oversized file.
  std::string bytes = TRY(platform::read_descriptor_bytes(file.get(), xml_metadata::kMaxInputBytes));
  // An oversized read may end in the middle of a character. The UTF-8 check is skipped for it so
  // that the parser reports the size bound rather than a misleading encoding error.
  if (bytes.size() <= xml_metadata::kMaxInputBytes && !text::is_valid_utf8(bytes)) {
    return platform::invalid_utf8_error();
  }
  return std::make_pair(path, std::move(bytes));
}

// An empty result means there is no configuration file. A file without the appender still gives a
// result, with config_path set and both names empty.
Result<std::optional<ResolvedLog4j2>> resolve_log4j2(const project::ZedorizidProject& project) {
  auto source = TRY(read_log4j2_source(project));
  if (!source) return std::nullopt;
  auto document = xml_metadata::parse(source->second);
  if (!document) return document.error().to_velmora_error();
  return resolve_log4j2_document(project.root(), source->first, *document);
}

// Gathers the properties of the whole document before expanding anything, so a property defined
// after the appender still counts. When a name is defined twice, the later non-blank value
// replaces the earlier one.
ResolvedLog4j2 resolve_log4j2_document(const std::filesystem::path& project_root,
                                       const std::filesystem::path& config_path,
                                       const xml_metadata::Document& document) {
  std::map<std::string, std::string> properties;
  std::optional<xml_metadata::Node> appender;
  for (const xml_metadata::Node node : document.root().descendants()) {
    if (!node.is_element()) continue;
    if (node.has_local_name("Property")) {
      const auto name = node.attribute("name");
      const auto value = node.text();
      // A blank property is left out of the map, so its "${name}" stays visible in the value as
      // unresolved instead of silently becoming empty text.
      if (name && value && !text::trim(*value).empty())
        properties[std::string(*name)] = std::string(text::trim(*value));
    }
    if (!appender && is_daily_file_log(node)) appender = node;
  }
  ResolvedLog4j2 resolved{config_path, std::nullopt, std::nullopt};
  if (!appender) return resolved;
  const auto raw = appender->attribute("fileName");
  if (!raw) return resolved;
  resolved.file_name = resolve_log4j_value(*raw, project_root, properties);
  bool has_token = false;
  for (std::string_view token : kServerIdTokens) has_token = has_token || raw->find(token) != std::string_view::npos;
  // Only tokens written in fileName itself produce a pattern. For
  // "logs/wrapper-$${gw:serverId}.log" the pattern text becomes "logs/wrapper-*.log" and is then
  // expanded and anchored like the plain name. The tokens must go first, since resolve_log4j_value
  // would otherwise fill in the host name.
  if (has_token) {
    std::string pattern(*raw);
    for (std::string_view token : kServerIdTokens) replace_all(pattern, token, "*");
    resolved.file_name_pattern = resolve_log4j_value(pattern, project_root, properties);
  }
  return resolved;
}

std::string resolve_log4j_value(std::string_view raw, const std::filesystem::path& project_root,
                                const std::map<std::string, std::string>& properties) {
  std::string value(raw);
  replace_all(value, "\\", "/");
  // Looked up once per value: the answer cannot change between passes.
  std::optional<std::optional<std::string>> host;
  // Repeated passes resolve properties that refer to each other. The map is walked in name order,
  // so with a = "logs" and b = "${a}" the text "${b}" becomes "${a}" in the first pass and "logs"
  // in the second; the third changes nothing and ends the loop. A property that contains itself,
  // such as a = "x${a}", grows by one "x" a pass and is cut off by the pass limit.
  for (int pass = 0; pass < kMaxLog4j2SubstitutionPasses; ++pass) {
    const std::string before = value;
    for (const auto& [name, replacement] : properties) replace_all(value, "${" + name + "}", replacement);
    bool has_token = false;
    for (std::string_view token : kServerIdTokens) has_token = has_token || value.find(token) != std::string::npos;
    if (has_token) {
      // The outer optional records whether the lookup was made, the inner one whether it found a
      // name. A failed lookup is therefore remembered too, and the program isn't started again in
      // the next pass.
      if (!host) host = host_name();
      if (*host) {
        for (std::string_view token : kServerIdTokens) replace_all(value, token, **host);
      }
    }
    if (value == before) break;
  }
  // Anchoring comes after substitution because a property may supply the leading "~/" or "/".
  // Without a home directory the "~/" text is returned as it stands.
  if (value.starts_with("~/")) {
    if (auto home = log_home_directory()) {
      std::string_view rest = value;
      while (rest.starts_with("~/")) rest.remove_prefix(2);
      return text::lossy_utf8((*home / std::string(rest)).native());
    }
    return value;
  }
  if (!value.starts_with('/')) return text::lossy_utf8((project_root / value).native());
  return value;
}

std::filesystem::path normalize_log4j2_candidate_alias(const std::filesystem::path& path) {
  return normalize_lexical_path(path);
}

// Paths that don't qualify are skipped with success, so one unsuitable match doesn't spoil the
// others. Errors are kept for inspection failures that leave the answer unknown and for a set that
// grows too large.
Status insert_log4j2_daily_file_candidate(Log4j2CandidateSet& candidates, const std::filesystem::path& path) {
  const std::filesystem::path alias = normalize_log4j2_candidate_alias(path);
  // This test works on the text alone and has to precede the link check and canonicalization,
  // which both touch the file system.
  if (protected_macos_cloud_path(alias)) return ok();
  if (TRY(path_has_symlink_component(alias))) return ok();
  auto canonical = platform::canonicalize(alias);
  if (!canonical) {
    const IoError* io =
        canonical.error().as<VelmoraError::Io>() ? &canonical.error().as<VelmoraError::Io>()->error : nullptr;
    // The file may be deleted or become unreadable after the component check. That makes it no
    // candidate, not a failure.
    if (io && (io->kind == IoKind::not_found || io->kind == IoKind::permission_denied ||
               io->kind == IoKind::not_a_directory)) {
      return ok();
    }
    return canonical.error();
  }
  // The alias is already normalized and was found free of links, so a differing canonical path
  // means that it leads somewhere other than its text says, for example through a link put there
  // since the check.
  if (alias.is_absolute() && alias != *canonical) return ok();
  if (!TRY(log_file_metadata(*canonical))) return ok();
  const bool added = candidates.insert(*canonical).second;
  // The set holds canonical paths, so a file reached by both the fixed name and the pattern counts
  // once, and meeting it again cannot trigger the limit.
  if (added && candidates.size() > kMaxLog4j2DailyFileCandidates) {
    return VelmoraError::message(fmt::format(
        "log4j2 DailyFileLog resolved to more than {} existing regular-file candidates; refusing an unbounded "
        "ambiguous source set",
        kMaxLog4j2DailyFileCandidates));
  }
  return ok();
}

// The ambiguity checks run over the whole document before any candidate is looked up. No
// configuration file gives an empty list, but a configuration with no matching appender, or with
// two, is an error.
Result<std::vector<std::filesystem::path>> resolve_log4j2_daily_file_candidates(
    const project::ZedorizidProject& project) {
  auto source = TRY(read_log4j2_source(project));
  if (!source) return std::vector<std::filesystem::path>{};
  auto document = xml_metadata::parse(source->second);
  if (!document) return document.error().to_velmora_error();

  std::size_t appenders = 0;
  std::optional<std::string> log_directory;
  for (const xml_metadata::Node node : document->root().descendants()) {
    if (!node.is_element()) continue;
    if (is_daily_file_log(node)) ++appenders;
    if (node.has_local_name("Property") &&
        node.attribute("name") == std::optional<std::string_view>("zedorizid.logDirectory")) {
      const std::string value(text::trim(node.text().value_or("")));
      // Repeating the property with the same trimmed text is accepted. A missing or blank text
      // counts as the empty value, so it conflicts with a non-blank definition. The value serves
      // only this comparison.
      if (log_directory && *log_directory != value) {
        return VelmoraError::message(
            "log4j2 defines conflicting zedorizid.logDirectory properties; refusing ambiguous live attachment");
      }
      log_directory = value;
    }
  }
  if (appenders != 1) {
    return VelmoraError::message("log4j2 must define exactly one RollingFile named DailyFileLog for live attachment");
  }
  const ResolvedLog4j2 resolved = resolve_log4j2_document(project.root(), source->first, *document);

  Log4j2CandidateSet candidates;
  // A remaining "${" means that some part could not be substituted, so the text names no real file
  // and is not looked up.
  if (resolved.file_name && resolved.file_name->find("${") == std::string::npos) {
    TRY(insert_log4j2_daily_file_candidate(candidates,
                                           resolve_relative_or_absolute(project.root(), *resolved.file_name)));
  }
  if (resolved.file_name_pattern) {
    const std::string_view pattern = text::trim(*resolved.file_name_pattern);
    if (!pattern.empty() && pattern.find("${") == std::string_view::npos) {
      const std::filesystem::path full =
          normalize_log4j2_candidate_alias(resolve_relative_or_absolute(project.root(), pattern));
      const auto name = paths::file_name(full.native());
      const auto parent = paths::parent(full.native());
      const bool usable = name && text::is_valid_utf8(*name) && parent && !parent->empty() &&
                          parent->find_first_of("*?") == std::string::npos && !protected_macos_cloud_path(*parent);
      if (usable && !TRY(path_has_symlink_component(*parent))) {
        DIR* dir = ::opendir(parent->c_str());
        if (!dir) {
          const int error = errno;
          // A directory that is absent or may not be read contributes no candidates. The fixed
          // name added earlier stays in the set.
          if (error != ENOENT && error != ENOTDIR && error != EACCES && error != EPERM) {
            return VelmoraError::io_errno(error);
          }
        } else {
          // The guard closes the directory on each of the early returns below, including those
          // hidden in TRY.
          std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
          std::size_t counted = 0;
          while (true) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart. It must be cleared before each call, or a value left by the work on the
            // previous entry would look like a read error.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
              if (errno != 0) return VelmoraError::io_last();
              break;
            }
            const std::string_view entry_name = entry->d_name;
            if (entry_name == "." || entry_name == "..") continue;
            // The count covers entries that don't match as well, since it bounds the scan itself.
            // A directory with exactly the limit passes; the next entry fails the whole resolution
            // instead of returning a partial list.
            if (counted == kMaxLog4j2CandidateDirectoryEntries) {
              return VelmoraError::message(fmt::format(
                  "log4j2 DailyFileLog candidate directory contains more than {} entries; refusing an unbounded "
                  "source scan",
                  kMaxLog4j2CandidateDirectoryEntries));
            }
            ++counted;
            // The decoded name is used only for matching. The path is built from the raw bytes, so
            // a name that isn't valid UTF-8 still refers to the real file.
            if (wildcard_match(*name, text::lossy_utf8(entry_name))) {
              TRY(insert_log4j2_daily_file_candidate(candidates, std::filesystem::path(*parent) / entry_name));
            }
          }
        }
      }
    }
  }
  return std::vector<std::filesystem::path>(candidates.begin(), candidates.end());
}

}  // namespace velmora::logs
