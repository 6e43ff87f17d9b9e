#pragma once
// The handle of one Zedorizid project: its root folder and the fixed places of the
// configuration files under it.
//
// A plain value: making one touches no file and does not check that the folder is a
// Zedorizid project. Every operation reads what it needs afresh; nothing is cached, so
// any thread may use it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::project {

struct ApplicationVmParametersUpdate;
struct ApplicationVmArgumentsSnapshot;
struct BoundApplicationVmArguments;
struct ApplicationIdeConsoleCaptureUpdate;

enum class VcsKind { Git, Tfvc, None };

class ZedorizidProject {
 public:
  explicit ZedorizidProject(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const noexcept { return root_; }

  // Fixed locations under the root, joined component by component (nothing is looked up).
  std::filesystem::path configuration_root() const;   // modules/configuration
  std::filesystem::path product_properties() const;   // modules/configuration/product.properties
  std::filesystem::path database_config_xml() const;  // .../config/database-config.xml
  std::filesystem::path log4j2_xml() const;           // .../config/logging/log4j2.xml
  std::filesystem::path endpoints_dir() const;        // .../external/Upgrade/BeforeStartingServer/Endpoints

  // The value of the first `product.name` line of product.properties, trimmed; a trailing
  // `#` or `;` comment is cut off. Fails with MissingFile when the file can't be found
  // (links followed), with the bounded read's errors, or with MissingProperty when no
  // line sets the key.
  Result<std::string> product_name() const;

  // Git for a .git entry, Tfvc for $tf or .scc, tried in the root and then in
  // modules/configuration; the first hit decides. Never fails: an error counts as absent.
  VcsKind detect_vcs_kind() const;

  // Run-configuration lookup (project/run_configuration_lookup.cpp). Each call reads the
  // active source group afresh: .idea when it holds a configuration, else
  // modules/configuration/etc, never both. Read and parse failures pass through.

  // The one configuration of that exact name matching the wanted type. None: the
  // MissingRunConfiguration error "{name} ({type})"; several: an ambiguity error with the count.
  Result<IdeaRunConfiguration> find_run_configuration_by_type_and_name(std::string_view type,
                                                                       std::string_view name) const;
  // Every configuration of the active group in source order (possibly none).
  Result<std::vector<IdeaRunConfiguration>> find_run_configurations() const;
  // The first configuration of that exact name, an Application preferred; none is
  // MissingRunConfiguration with the name.
  Result<IdeaRunConfiguration> find_run_configuration(std::string_view name) const;
  // The configuration the IDE workspace marks as selected (RunManager's "selected"); none
  // when nothing is selected or nothing matches; several matches are an ambiguity error.
  Result<std::optional<IdeaRunConfiguration>> find_selected_run_configuration() const;
  static Result<std::optional<IdeaRunConfiguration>> find_selected_run_configuration_from(
      const std::vector<std::filesystem::path>& files, std::vector<IdeaRunConfiguration> configurations);
  // The selected configuration's trimmed, non-empty name when it is an Application.
  Result<std::optional<std::string>> find_selected_application_run_configuration_name() const;
  // The unique trimmed Application names in the IDE's display order (without order
  // references: "Server" first, then by lower-case form, then by bytes).
  Result<std::vector<std::string>> find_application_run_configuration_names() const;

  // Application settings. Each reads the run-configuration file afresh and rewrites only the
  // configuration element's text (see run_configuration_rewrite.hpp); a write goes through
  // the compare-and-replace against the bytes read, so a concurrent save by the IDE ends in
  // an error rather than a lost edit.

  // The file text with the Application's VM parameters set for every (key, value) pair in
  // order; nothing is written.
  Result<ApplicationVmParametersUpdate> prepare_application_vm_properties_update(
      const IdeaRunConfiguration& configuration, const std::vector<std::pair<std::string, std::string>>& pairs) const;

  // The whole VM-arguments text of an Application with the revision of its file.
  Result<BoundApplicationVmArguments> bind_application_vm_arguments(std::string_view application_name) const;
  Result<ApplicationVmArgumentsSnapshot> inspect_application_vm_arguments(std::string_view application_name) const;
  // Saves `vm_arguments` when the file still has `expected_revision`; the snapshot of the
  // saved state.
  Result<ApplicationVmArgumentsSnapshot> set_application_vm_arguments(std::string_view application_name,
                                                                      std::string_view expected_revision,
                                                                      std::string_view vm_arguments) const;
  // Sets one `-D` property; the path of the written file.
  Result<std::filesystem::path> set_application_vm_property(const IdeaRunConfiguration& configuration,
                                                            std::string_view key, std::string_view value) const;
  // Sets (or, with none, clears) the server heap limit against the editor's revision.
  Result<ApplicationVmArgumentsSnapshot> set_application_memory_limit_bytes(std::string_view application_name,
                                                                            std::string_view expected_revision,
                                                                            std::optional<std::int64_t> limit) const;
  // Sets the `-Dgw.<x>.env` assignment; the path of the rewritten file.
  Result<std::filesystem::path> set_application_environment(std::string_view application_name,
                                                            std::string_view environment) const;
  // Moves the gw.port / STOP.PORT pair; the path of the run-configuration file.
  Result<std::filesystem::path> update_application_port(std::string_view application_name,
                                                        std::optional<std::uint16_t> expected_port,
                                                        std::uint16_t new_port, bool check_pair_is_free) const;
  Result<std::filesystem::path> set_application_port(std::string_view application_name, std::uint16_t port) const;
  // Prepares (does not write) the update that arms the IDE console capture of the configuration
  // for the existing, canonical file `capture_path` inside the project, with `property_key`.
  Result<ApplicationIdeConsoleCaptureUpdate> prepare_application_ide_console_capture_update(
      const IdeaRunConfiguration& configuration, std::string_view property_key,
      const std::filesystem::path& capture_path) const;

 private:
  std::filesystem::path root_;
};

// True when the name, trimmed of white space, is "policycenter" ignoring ASCII case.
bool is_policycenter_product_name(std::string_view name) noexcept;

}  // namespace velmora::project
