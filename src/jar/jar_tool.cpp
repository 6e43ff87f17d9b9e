#include "jar/jar_tool.hpp"

#include <sys/stat.h>

#include <vector>

#include "jar/runtime_jar_location.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "text/text.hpp"

namespace velmora::jar {

namespace {

constexpr std::size_t kJarOutputLimit = 4194304;

bool contains(const std::string& name, std::string_view part) { return name.find(part) != std::string::npos; }

}  // namespace

std::uint64_t jar_candidate_score(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (!text::is_valid_utf8(name)) name.clear();
  std::uint64_t score = 0;
  if (name.ends_with(".jar")) score += 10;
  if (contains(name, "pc-")) score += 20;
  if (policycenter_runtime_jar_version(name)) score += 80;
  std::string previous;
  for (const auto& component : path) {
    if (previous == "pc" && component == "pc") {
      score += 50;
      break;
    }
    previous = component.string();
  }
  if (contains(name, "policycenter")) score += 5;
  if (contains(name, "sources") || contains(name, "javadoc") || contains(name, "test")) {
    score = score >= 50 ? score - 50 : 0;
  }
  return score;
}

Status walk_jars(const std::filesystem::path& directory, std::uint64_t& best_score,
                 std::optional<std::filesystem::path>& best_path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return VelmoraError::io_errno(ec.value());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return VelmoraError::io_errno(ec.value());
    const auto type = it->symlink_status(ec);
    if (ec) return VelmoraError::io_errno(ec.value());
    if (std::filesystem::is_directory(type)) {
      TRY(walk_jars(it->path(), best_score, best_path));
      continue;
    }
    if (!std::filesystem::is_regular_file(type) || it->path().extension() != ".jar") continue;
    const std::uint64_t score = jar_candidate_score(it->path());
    if (score > best_score) {
      best_score = score;
      best_path = it->path();
    }
  }
  if (ec) return VelmoraError::io_errno(ec.value());
  return ok();
}

Result<process::ProcessOutput> run_jar(const std::string& first, const std::string& second,
                                       const std::optional<std::filesystem::path>& working_directory) {
  auto command = process::credential_free_std_command("jar");
  command.argv.push_back(first);
  command.argv.push_back(second);
  command.cwd = working_directory;
  auto output = TRY(process::run_std_command_bounded(std::move(command), "jar", kJarOutputLimit));
  if (output.status != 0) return VelmoraError::CommandFailed{"jar", output.status, output.stderr_text};
  return output;
}

TempWorkspace::~TempWorkspace() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace velmora::jar
