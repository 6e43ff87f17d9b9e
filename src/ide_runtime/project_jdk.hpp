#pragma once
// A project's Java evidence: the IntelliJ project SDK of .idea/misc.xml (ProjectJdk, as project
// discovery reports it), the order in which its Java requirement is inferred, the runtime and
// IDE evidence that discovery puts into a project's entry, and the two checks the launches run.
//
// Nothing here fails or writes: missing, unreadable or malformed files give absent results.
// Every function may run on any thread at the same time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/records.hpp"
#include "ide_runtime/version_rules.hpp"
#include "json/value.hpp"

namespace velmora::project {
struct IdeaRunConfiguration;
}

namespace velmora::ide_runtime {

// The project SDK of one project, embedded in its discovery entry.
struct ProjectJdk {
  std::string id;  // "project_jdk:{name}"
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::string> home_path;
  std::optional<std::string> java_executable;
  std::optional<std::string> version;
  std::string source;  // the misc.xml that named the SDK
  std::optional<std::string> table_source;
  std::optional<std::string> matched_runtime_id;
  bool operator==(const ProjectJdk&) const = default;
};

// Keys in member order; absent optional members are left out.
void to_json(nlohmann::ordered_json& out, const ProjectJdk& jdk);
// Unknown keys skipped; a repeated key fails ("duplicate field `{}`"); a missing id, name or
// source reads as ""; null or a missing optional reads as absent; a wrong type fails.
[[nodiscard]] Result<ProjectJdk> read_project_jdk(const json::Value& value);
[[nodiscard]] Result<ProjectJdk> read_project_jdk(std::string_view json_text);

// The runtime and IDE evidence of one project.
struct ProjectRuntimeEvidence {
  std::vector<RuntimeCandidate> runtime_candidates;  // the inventory plus the SDK's home, sorted
  std::vector<std::string> warnings;                 // the inventory's, then this project's
  std::optional<IdeInstallation> ide_installation;   // when the evidence singles one out
  std::optional<ProjectJdk> project_jdk;             // exactly when misc.xml names an SDK
};

// The trimmed "project-jdk-name" / "project-jdk-type" of the first ProjectRootManager
// component of .idea/misc.xml; absent when missing, empty, unreadable or malformed.
std::optional<std::string> read_project_jdk_name(const std::filesystem::path& project_root);
std::optional<std::string> read_project_jdk_kind(const std::filesystem::path& project_root);

// The first source that yields a feature version: the Application's enabled Alternative JRE,
// the project SDK name, the Studio profile's requirement. `application` and `profile` may be
// null.
std::optional<JavaRuntimeRequirement> infer_java_runtime_requirement(const std::filesystem::path& project_root,
                                                                     const project::IdeaRunConfiguration* application,
                                                                     const StudioProfileDefaults* profile);

// The first runtime of a fresh inventory of the default roots that fits the requirement.
std::optional<RuntimeCandidate> find_runtime_candidate_for_requirement(const JavaRuntimeRequirement& requirement);

// Whether the project's JDK tables give the SDK name the same Java home (path key compared).
bool project_jdk_name_matches_java_home(const std::filesystem::path& project_root, std::string_view sdk_name,
                                        const std::filesystem::path& java_home);

// The project's JDK evidence, the runtimes (a copy of the process-wide inventory of the
// default roots, computed once per distinct set of roots, plus the SDK's home) and the IDE
// installation its IDEA_HOME and compatibility hints single out. Never fails. A caller that
// arrives while the inventory is being computed waits for it.
ProjectRuntimeEvidence discover_project_runtime(const std::filesystem::path& project_root);

}  // namespace velmora::ide_runtime
