/*
 * Chooses the engine path from several sources in a fixed order, testing the file system as it
 * goes. A non-blank override is final: if it fails the check, the result is an error and no other
 * source is tried. Otherwise the first candidate found goes through the same validation, which
 * also normalises its path. Environment and current directory come in as arguments, and the last
 * two functions read them from the process.
 */
#include "runner/engine_binary_locator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "text/text.hpp"

extern char** environ;

namespace velmora::mac::EngineBinaryLocator {

namespace {

namespace fs = std::filesystem;

// Dot segments removed, no trailing separator (the root stays "/").
std::string standardized(const std::string& path, const std::string& currentDirectory) {
  // Works on the text alone: /a/b/../c becomes /a/c even where b is a symbolic link, and the path
  // need not exist.
  fs::path p(path);
  if (p.is_relative()) p = fs::path(currentDirectory) / p;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A regular file after following links that we may execute.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // Directories usually carry the execute permission too, so access alone would accept them.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::expected<std::string, EngineCommandError> validateExecutable(const std::string& url,
                                                                  const std::string& currentDirectory) {
  const std::string path = standardized(url, currentDirectory);
  if (isExecutableFile(path)) return path;
  return std::unexpected(EngineCommandError{EngineCommandError::BinaryNotExecutable{path}});
}

std::optional<std::string> findBundledBinary(const AppBundle& bundle) {
  const fs::path candidate =
      fs::path(bundle.bundleURL()) / "Contents/Helpers" / helperBundleName / "Contents/MacOS" / executableName;
  if (isExecutableFile(candidate.string())) return candidate.string();
  return std::nullopt;
}

// Examines the starting directory and at most seven parents. From /src/app/tools with
// CMakeLists.txt in /src/app, the second round tests /src/app/build/src/main/Velmora. A
// CMakeLists.txt without a built engine does not end the search, so a nested project is passed
// over on the way up.
std::optional<std::string> findDevelopmentBinary(const std::string& currentDirectory) {
  std::string dir = standardized(currentDirectory, "/");
  for (int examined = 0; examined < 8; ++examined) {
    struct stat st {};
    if (::stat((fs::path(dir) / "CMakeLists.txt").c_str(), &st) == 0) {
      const fs::path engine = fs::path(dir) / "build/src/main" / executableName;
      if (isExecutableFile(engine.string())) return engine.string();
    }
    const std::string parent = fs::path(dir).parent_path().string();
    // The root is its own parent, so the climb ends there even with rounds left.
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, EngineCommandError> resolve(const std::map<std::string, std::string>& environment,
                                                       const AppBundle& bundle, const std::string& currentDirectory) {
  if (!environment.empty()) {
    const auto it = environment.find(std::string(canonicalOverrideEnvironmentKey));
    // An override made only of whitespace counts as unset.
    if (it != environment.end() && !text::trim(it->second).empty()) {
      return validateExecutable(it->second, currentDirectory);
    }
  }
  std::optional<std::string> candidate = findBundledBinary(bundle);
  if (!candidate) candidate = bundle.auxiliaryExecutableURL(std::string(executableName));
  if (!candidate) candidate = findDevelopmentBinary(currentDirectory);
  if (!candidate) {
    return std::unexpected(EngineCommandError{
        EngineCommandError::BinaryNotFound{"Set VELMORA_CLI_PATH or run through script/build_and_run.sh."}});
  }
  return validateExecutable(*candidate, currentDirectory);
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    // Splitting at the first equals sign keeps later ones in the value: A=b=c gives A the value
    // b=c. For a repeated name, emplace keeps the first entry.
    out.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

std::string currentDirectoryPath() {
  // With an error code the call does not throw on failure, for example when the directory has been
  // removed.
  std::error_code ec;
  const auto path = fs::current_path(ec);
  return ec ? std::string("/") : path.string();
}

}  // namespace velmora::mac::EngineBinaryLocator
