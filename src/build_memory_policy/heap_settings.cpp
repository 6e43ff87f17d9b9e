/*
 * Turns the text of a configuration file into heap sizes for a memory plan, failing with a message
 * that names the setting and the displayed path. The two Gradle readers find their value through
 * the shared property scan, while the compiler reader walks an XML tree and insists on a single
 * match at each level. Daemon arguments are split and checked one by one, yet the string handed
 * back is the project's own text and not a rebuilt list. Nothing is kept between calls.
 */
#include "build_memory_policy/heap_settings.hpp"

#include <fmt/format.h>

#include "build_memory_policy/java_properties.hpp"
#include "build_memory_policy/jvm_arguments.hpp"
#include "build_memory_policy/jvm_memory_size.hpp"
#include "paths/display.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::build_memory_policy {

namespace {

constexpr std::string_view kGradleJvmArgs = "org.gradle.jvmargs";
constexpr std::string_view kZedorizidHeap = "custDistStudioBuildProcessHeapSize";
constexpr std::string_view kCompilerComponent = "CompilerConfiguration";
constexpr std::string_view kHeapOption = "BUILD_PROCESS_HEAP_SIZE";

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

// An element without a `name` attribute yields no value and so does not match.
bool named_element(const xml_metadata::Node& node, std::string_view element, std::string_view name) {
  return node.is_element() && node.tag_name() == element && node.attribute("name") == name;
}

}  // namespace

Result<GradleJvmMemoryConfiguration> parse_gradle_jvm_memory_configuration(std::string_view text,
                                                                           const std::filesystem::path& path) {
  const std::optional<std::string> value = TRY(scan_zedorizid_gradle_property(text, path, kGradleJvmArgs));
  // The default applies only when the property is absent, and it is returned without passing the
  // checks below. A property set to an empty value goes on and ends as "-Xmx512m" alone.
  if (!value) return GradleJvmMemoryConfiguration{std::string(kGradleDefaultJvmArguments), kGradleDefaultHeapMebibytes};

  const std::string label = fmt::format("{} in `{}`", kGradleJvmArgs, paths::display(path));
  const std::vector<std::string> arguments = TRY(split_jvm_arguments(*value, label));
  // This pass covers the whole list before the loop starts, so a bad or repeated -Xmx is reported
  // ahead of any other argument's failure.
  const std::optional<JvmMemorySize> max_heap = TRY(parse_jvm_max_heap_size_from_arguments(arguments, label));
  // Without -Xmx the limit is 512 * 1024 * 1024 = 536870912 bytes, the same heap that is appended
  // to the arguments further down.
  const std::uint64_t max_heap_bytes = max_heap ? max_heap->bytes : kGradleDefaultHeapMebibytes * 1024 * 1024;

  std::optional<JvmMemorySize> initial_heap;
  for (const std::string& argument : arguments) {
    // Indirect options could bring in heap settings that this text does not show, so the computed
    // maximum could not be relied on.
    if (is_jvm_option_indirection_argument(argument)) {
      return fail(fmt::format(
          "{} loads indirect JVM options; the referenced content is outside the revalidated project memory epoch",
          label));
    }
    if (argument.starts_with("-Xms")) {
      if (initial_heap) return fail(fmt::format("{} defines -Xms more than once", label));
      initial_heap = TRY(parse_jvm_memory_size(std::string_view(argument).substr(4), label, "-Xms"));
    } else if (is_unmodeled_jvm_memory_sizing_argument(argument)) {
      return fail(fmt::format(
          "{} contains an unsupported memory-sizing JVM option; only one -Xmx and an optional -Xms not greater than "
          "-Xmx are currently modeled",
          label));
    }
  }
  // Compared in bytes because the MiB figures are rounded up and could hide a small excess. With
  // "-Xms1g" and no -Xmx, 1073741824 exceeds 536870912 and the value is refused.
  if (initial_heap && initial_heap->bytes > max_heap_bytes) {
    return fail(fmt::format("{} has -Xms greater than its effective -Xmx", label));
  }

  std::string jvm_arguments = *value;
  if (!max_heap) {
    // Quotes are known to be closed by now, so the appended option stands as an argument of its
    // own. The space keeps it apart from the last existing one.
    if (!jvm_arguments.empty()) jvm_arguments += ' ';
    jvm_arguments += "-Xmx512m";
  }
  if (jvm_arguments.find('\0') != std::string::npos) {
    return fail(fmt::format("{} in `{}` contains an unsupported NUL character", kGradleJvmArgs, paths::display(path)));
  }
  return GradleJvmMemoryConfiguration{std::move(jvm_arguments),
                                      max_heap ? max_heap->mebibytes : kGradleDefaultHeapMebibytes};
}

Result<std::uint64_t> parse_compiler_heap_mebibytes(std::string_view text, const std::filesystem::path& path) {
  const std::string shown = paths::display(path);
  const auto document = xml_metadata::parse(text);
  if (!document) return fail(fmt::format("invalid compiler settings `{}`: {}", shown, document.error().text()));

  std::optional<xml_metadata::Node> component;
  std::size_t components = 0;
  // The walk covers all depths and keeps the last match. That node is used only once the count has
  // proved to be one, which also guarantees that `component` holds a value.
  for (const xml_metadata::Node node : document->root().descendants()) {
    if (!named_element(node, "component", kCompilerComponent)) continue;
    ++components;
    component = node;
  }
  if (components != 1) {
    return fail(
        fmt::format("compiler settings `{}` must define exactly one component named {}", shown, kCompilerComponent));
  }
  std::optional<xml_metadata::Node> option;
  std::size_t options = 0;
  // Only the chosen component's subtree is searched, so an option of the same name under another
  // component neither counts nor conflicts.
  for (const xml_metadata::Node node : component->descendants()) {
    if (!named_element(node, "option", kHeapOption)) continue;
    ++options;
    option = node;
  }
  if (options != 1) {
    return fail(
        fmt::format("{} in compiler settings `{}` must define exactly one {}", kCompilerComponent, shown, kHeapOption));
  }
  const std::optional<std::string_view> value = option->attribute("value");
  if (!value) return fail(fmt::format("compiler settings `{}` has no value for {}", shown, kHeapOption));
  return parse_heap_mebibytes(*value, fmt::format("{} in `{}`", kHeapOption, shown));
}

Result<std::optional<std::uint64_t>> parse_zedorizid_build_process_heap_mebibytes(std::string_view text,
                                                                                  const std::filesystem::path& path) {
  std::optional<std::uint64_t> heap;
  const std::string label = fmt::format("{} in `{}`", kZedorizidHeap, paths::display(path));
  // The heap is taken from the callback and the scan's own text result is dropped. Parsing inside
  // the scan puts a bad first value ahead of a later duplicate. The callback runs at most once,
  // since a second matching line ends the scan with a failure.
  TRY(scan_zedorizid_gradle_property(text, path, kZedorizidHeap, [&](const std::string& value) -> Status {
    heap = TRY(parse_heap_mebibytes(value, label));
    return ok();
  }));
  return heap;
}

}  // namespace velmora::build_memory_policy
