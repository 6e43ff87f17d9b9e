#pragma once
// The focused RAvuz classpath bridge. After a JPS Build the compiled Java classes and generated
// XML module classes of the `configuration` module live in its IntelliJ production output and XML
// class directories, so the fixed suite command must take them from there, ahead of everything
// else on its classpath. The bridge writes a private Gradle init script (its plan embedded as
// base64 JSON) that wraps `runSuite`'s classpath generator, adds the script to the suite command,
// re-proves plan and script right before Gradle is released, and removes the script when dropped.
// A receipt of a Gradle Build needs no bridge.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "process/command_spec.hpp"
#include "ravuz_build_authority/receipt.hpp"

namespace velmora::ravuz_classpath_bridge {

// The text of an absolute, valid UTF-8 path of at most 4,096 bytes.
Result<std::string> bounded_path(const std::filesystem::path& path);
// A directory reached without a final link whose canonical form is exactly `path`.
Status require_real_directory(const std::filesystem::path& path);

struct RavuzClasspathPlan {
  std::filesystem::path project_root;  // canonical
  std::string module_name;             // always "configuration"
  std::filesystem::path production_output;
  std::vector<std::filesystem::path> xml_class_directories;
  std::filesystem::path module_directory;  // project root + "modules/configuration"

  static Result<RavuzClasspathPlan> prepare(const std::filesystem::path& project_root, std::string_view module_name);
  // The plan made again from the project model still names the same directories.
  Status revalidate() const;
};

// The compact JSON plan the init script carries.
Result<std::string> plan_json(const RavuzClasspathPlan& plan);
// The init script's whole text for a plan's JSON.
std::string init_script_text(std::string_view plan_json);

// Owns its private directory and script: dropping it removes both (failures ignored).
class PreparedRavuzClasspathBridge {
 public:
  PreparedRavuzClasspathBridge(RavuzClasspathPlan plan, std::filesystem::path private_directory);
  PreparedRavuzClasspathBridge(PreparedRavuzClasspathBridge&& other) noexcept;
  PreparedRavuzClasspathBridge& operator=(PreparedRavuzClasspathBridge&&) = delete;
  PreparedRavuzClasspathBridge(const PreparedRavuzClasspathBridge&) = delete;
  PreparedRavuzClasspathBridge& operator=(const PreparedRavuzClasspathBridge&) = delete;
  ~PreparedRavuzClasspathBridge();

  const RavuzClasspathPlan& plan() const noexcept { return plan_; }
  const std::filesystem::path& private_directory() const noexcept { return private_directory_; }
  const std::filesystem::path& init_script() const noexcept { return init_script_; }
  const std::string& init_script_content() const noexcept { return init_script_content_; }

  // Writes the script as a new private file.
  Status write(std::string content);
  // Plan, directory and script are still exactly what was prepared, privately owned.
  Status revalidate() const;

 private:
  RavuzClasspathPlan plan_;
  std::filesystem::path private_directory_;
  std::filesystem::path init_script_;
  std::string init_script_content_;
  bool owned_ = true;
};

struct PreparedRavuzClasspath {
  ravuz_build_authority::BuildAuthorityReceipt receipt;
  std::optional<PreparedRavuzClasspathBridge> bridge;  // none after a Gradle Build

  // Adds "--init-script <script>" to `command` when a bridge is prepared.
  static Result<PreparedRavuzClasspath> prepare(ravuz_build_authority::BuildAuthorityReceipt receipt,
                                                const std::filesystem::path& project_root, std::string_view module_name,
                                                process::CommandSpec& command);
  Status revalidate() const;
};

}  // namespace velmora::ravuz_classpath_bridge
