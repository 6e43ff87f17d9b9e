#pragma once
// Studio's compiler-preload entry in the project's IDE settings file: the `entry` keyed
// "compiler.process.preload" directly inside the root's one `component name="Registry"`. The
// file is read whole (at most 262144 bytes, UTF-8), refused when its shape is ambiguous, and
// rewritten only by splicing the original text at the parser's byte ranges, so every byte
// outside the edited element stays as it was. Writes are compare-and-replace.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "build_accelerator/context.hpp"
#include "error/result.hpp"

namespace velmora::build_accelerator {

inline constexpr std::string_view kCompilerPreloadKey = "compiler.process.preload";
inline constexpr std::string_view kManagedEntry = R"(<entry key="compiler.process.preload" value="false" />)";
inline constexpr std::uint64_t kSettingsBound = 262144;
inline constexpr std::string_view kSettingsUpdateLabel = "updating Build Accelerator IDEA Registry settings";

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

struct ObservedRegistrySettings {
  std::optional<ByteRange> application_range;  // absent exactly when the file does not exist
  std::optional<ByteRange> registry_range;
  std::optional<ByteRange> entry_range;
  std::optional<std::string> text;
  std::optional<std::string> entry_text;
  std::optional<std::string> value;
  bool application_empty = true;
  bool registry_empty = true;

  // The managed entry is in force: value "false" written exactly as the managed text.
  bool managed_entry_in_force() const { return value == "false" && entry_text == kManagedEntry; }
};

struct BuildAcceleratorOriginalState {
  bool file_existed = false;
  bool component_existed = false;
  std::optional<std::string> entry_xml;
  std::optional<std::string> explicit_value;
  bool operator==(const BuildAcceleratorOriginalState&) const = default;
};

Result<ObservedRegistrySettings> read_observed_settings(const BuildAcceleratorContext& context);
Result<ObservedRegistrySettings> inspect_registry_xml(std::string_view text, const std::filesystem::path& path);
Result<std::string> render_managed_settings(const ObservedRegistrySettings& observed);
// Absent: the file is to be removed.
Result<std::optional<std::string>> render_restored_settings(const ObservedRegistrySettings& observed,
                                                            const BuildAcceleratorOriginalState& original);
Status replace_settings(const BuildAcceleratorContext& context, const std::optional<std::string>& expected,
                        const std::optional<std::string>& replacement);

std::string replace_range(std::string_view text, std::size_t start, std::size_t end, std::string_view replacement);
Result<std::string> insert_child_element(std::string_view text, std::size_t parent_start, std::size_t parent_end,
                                         std::string_view parent_tag, std::string_view child);
std::string remove_element_preserving_layout(std::string_view text, std::size_t start, std::size_t end);

}  // namespace velmora::build_accelerator
