/*
 * Checks and normalises the paths and text behind the folder, file and text actions, then hands
 * them to the closures that do the work. Each action trims its input first and returns without
 * calling an acting closure when a check fails. Folder routes need an existing directory, while
 * copying a file path needs only an absolute one.
 */
#include "projects_page/action_routers.hpp"

#include <sys/stat.h>

#include "ide_config/startup_presentation.hpp"
#include "overview/overview_process_grouping.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::string standardizedPath(std::string_view path) { return OverviewProcessGrouping::normalizedProjectPath(path); }

std::optional<std::string> ProjectsFolderActionRouter::existingDirectoryURL(std::string_view projectRoot) const {
  const auto trimmed = text::trim(projectRoot);
  if (trimmed.empty()) return std::nullopt;
  auto path = standardizedPath(trimmed);
  // An unset directoryExists closure counts as no such folder.
  if (!directoryExists || !directoryExists(path)) return std::nullopt;
  return path;
}

void ProjectsFolderActionRouter::openProjectFolder(std::string_view projectRoot) const {
  const auto folder = existingDirectoryURL(projectRoot);
  if (!folder) return;
  // openDirectory runs only when the viewer reports false, so the folder is not shown twice.
  if (!selectInFileViewer(*folder)) openDirectory(*folder);
}

void ProjectsFolderActionRouter::copyProjectPath(std::string_view projectRoot) const {
  if (const auto folder = existingDirectoryURL(projectRoot)) copyPathToPasteboard(*folder);
}

std::optional<std::string> ProjectsFileActionRouter::normalizedPathURL(std::string_view path) {
  const auto trimmed = text::trim(path);
  if (trimmed.empty() || !isAbsolutePathText(trimmed)) return std::nullopt;
  return standardizedPath(trimmed);
}

bool ProjectsFileActionRouter::isRevealablePath(const std::string& path) {
  struct stat status {};
  // lstat describes a symbolic link itself, so a link fails the test below even when its target is
  // a regular file.
  if (::lstat(path.c_str(), &status) != 0) return false;
  return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode);
}

void ProjectsFileActionRouter::showFileInFinder(std::string_view path) const {
  const auto url = normalizedPathURL(path);
  if (url && revealablePathExists(*url)) revealFile(*url);
}

void ProjectsFileActionRouter::copyFilePath(std::string_view path) const {
  if (const auto url = normalizedPathURL(path)) copyPathToPasteboard(*url);
}

void ProjectsTextActionRouter::copyText(std::string_view text) const {
  const auto trimmed = text::trim(text);
  if (!trimmed.empty()) copyTextToPasteboard(std::string(trimmed));
}

}  // namespace velmora::mac
