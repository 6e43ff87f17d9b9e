// Setting or clearing the server heap limit of an Application for the app's memory editor.

#include "project/application_vm_arguments.hpp"
#include "project/server_memory_limit/heap_bounds.hpp"
#include "project/server_memory_limit/server_memory_limit.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::project {

// The update is optimistic: the current snapshot is read first and its revision compared with the
// normalized one the caller holds, so a stale editor is refused before any text is rewritten.
Result<ApplicationVmArgumentsSnapshot> ZedorizidProject::set_application_memory_limit_bytes(
    std::string_view application_name, std::string_view expected_revision, std::optional<std::int64_t> limit) const {
  ApplicationVmArgumentsSnapshot snapshot = TRY(inspect_application_vm_arguments(application_name));
  std::string revision = TRY(normalize_application_vm_arguments_revision(expected_revision));
  if (revision != snapshot.revision) {
    return VelmoraError::message("Application XML changed after the memory editor was opened. Reopen the editor.");
  }
  std::string vm_arguments = TRY(server_memory_limit::replace(snapshot.vm_arguments, limit));
  // The check runs on the rewritten text, not on the number, so the argument is judged in the form
  // that gets stored. Clearing the limit leaves no new value to check.
  if (limit) TRY(server_memory_limit::validate_server_memory_limit(vm_arguments));
  return set_application_vm_arguments(application_name, revision, vm_arguments);
}

}  // namespace velmora::project
