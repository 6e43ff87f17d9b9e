#include "fast_server_mode_project/mutations.hpp"

#include <fmt/format.h>

#include "fast_server_mode_project/atomic_replace.hpp"
#include "fast_server_mode_project/confined_access.hpp"

namespace velmora::fast_server_mode_project {

namespace fs = std::filesystem;

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string_view(*bytes);
}

}  // namespace

Status apply_locked_file_mutation(const ProjectLock& lock, const fs::path& root, const FileMutation& mutation) {
  TRY(lock.revalidate());
  const auto path = TRY(resolve_project_path(root, mutation.path));
  TRY(replace_path_atomically(root, path, view(mutation.before), view(mutation.after), false,
                              "updating a Fast Server Mode project file"));
  return lock.revalidate();
}

Status rollback_mutations(const fs::path& root, const std::vector<FileMutation>& applied) {
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    const auto path = TRY(resolve_project_path(root, it->path));
    TRY(replace_path_atomically(root, path, view(it->after), view(it->before), false,
                                "rolling back a Fast Server Mode project file"));
  }
  return ok();
}

Status revalidate_file_guards(const fs::path& root, const std::vector<FileGuard>& guards,
                              const std::vector<FileMutation>& applied) {
  for (const auto& guard : guards) {
    const auto current = TRY(read_optional_project_file(root, guard.path));
    const std::optional<std::string>* expected = &guard.expected;
    for (const auto& mutation : applied) {
      if (mutation.path == guard.path) expected = &mutation.after;
    }
    if (current != *expected) {
      return VelmoraError::message(fmt::format(
          "`{}` changed after the Fast Server Mode component atomic preflight; project and restoration-provenance "
          "bytes were preserved.",
          guard.path));
    }
  }
  return ok();
}

}  // namespace velmora::fast_server_mode_project
