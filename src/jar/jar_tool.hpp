#pragma once
// Finding a runtime JAR by score in a directory tree, one bounded run of the JDK's `jar` tool,
// and the temporary workspace an extraction lives in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "process/process_output.hpp"

namespace velmora::jar {

// Walks `directory` recursively (links neither followed nor considered) and keeps the regular
// ".jar" file of strictly highest score in the state. The first listing, entry or type failure
// ends the walk as an Io error.
Status walk_jars(const std::filesystem::path& directory, std::uint64_t& best_score,
                 std::optional<std::filesystem::path>& best_path);
// The score of one candidate path (0 when penalised below 50).
std::uint64_t jar_candidate_score(const std::filesystem::path& path);

// Runs `jar first second` credential-free, output captured up to 4 MiB; a non-zero exit is
// CommandFailed naming "jar". Blocks until the tool ends.
Result<process::ProcessOutput> run_jar(const std::string& first, const std::string& second,
                                       const std::optional<std::filesystem::path>& working_directory);

// A directory removed with everything in it when the value goes; removal failures are ignored.
class TempWorkspace {
 public:
  explicit TempWorkspace(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempWorkspace();
  TempWorkspace(TempWorkspace&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempWorkspace& operator=(TempWorkspace&&) = delete;
  TempWorkspace(const TempWorkspace&) = delete;
  TempWorkspace& operator=(const TempWorkspace&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::jar
