#pragma once
// The desktop side effects of the Projects page's folder, file and text actions, held as closures
// so that a test can give its own, with the checks every route makes before it acts: a folder must
// exist, a file path must be absolute, a revealed path must be a regular file or a directory, a
// copied text must not be blank. Refusals are silent.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

struct ProjectsFolderActionRouter {
  std::function<bool(const std::string&)> directoryExists;
  std::function<bool(const std::string&)> selectInFileViewer;
  std::function<void(const std::string&)> openDirectory;
  std::function<void(const std::string&)> copyPathToPasteboard;

  // The trimmed, standardised directory path of an existing project root ("." and ".." removed,
  // links kept).
  std::optional<std::string> existingDirectoryURL(std::string_view projectRoot) const;
  // Shows the folder in a file viewer, or opens it when the viewer refuses.
  void openProjectFolder(std::string_view projectRoot) const;
  void copyProjectPath(std::string_view projectRoot) const;
};

struct ProjectsFileActionRouter {
  std::function<bool(const std::string&)> revealablePathExists;
  std::function<void(const std::string&)> revealFile;
  std::function<void(const std::string&)> copyPathToPasteboard;

  // The standardised path of an absolute path; nothing for a blank or relative one.
  static std::optional<std::string> normalizedPathURL(std::string_view path);
  // A regular file or a directory, the final link not followed.
  static bool isRevealablePath(const std::string& path);
  void showFileInFinder(std::string_view path) const;
  void copyFilePath(std::string_view path) const;
};

struct ProjectsTextActionRouter {
  std::function<void(const std::string&)> copyTextToPasteboard;
  void copyText(std::string_view text) const;
};

// A lexically standardised absolute path: "~" expanded, "." and ".." and repeated "/" removed, no
// trailing "/" ("/" stays). Links are not resolved.
std::string standardizedPath(std::string_view path);

}  // namespace velmora::mac
