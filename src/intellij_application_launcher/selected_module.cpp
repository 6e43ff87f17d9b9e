#include "intellij_application_launcher/selected_module.hpp"

#include <sys/stat.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "intellij_application_launcher/runtime_model.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::intellij_application_launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kXmlModulePackage = "gw/internal/xml/modules";
constexpr std::size_t kXmlModulePackageBound = 256;

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

struct SelectedModule {
  fs::path root;  // canonical
  fs::path module_file;
};

Result<SelectedModule> common_start(const fs::path& project_root, std::string_view module_name) {
  SelectedModule selected;
  selected.root = TRY(canonical_directory(project_root, "project root"));
  TRY(require_supported_module_name(module_name));
  const ModuleRegistry registry = TRY(read_module_registry(selected.root));
  const auto found = registry.find(std::string(module_name));
  if (found == registry.end()) {
    return fail(fmt::format("selected IntelliJ Application module `{}` is absent from .idea/modules.xml", module_name));
  }
  selected.module_file = found->second;
  return selected;
}

// "PROVIDED" and "TEST" entries add nothing at run time; "COMPILE" (the default) and "RUNTIME" do.
Result<bool> runtime_scope(const xml_metadata::Node& entry) {
  const std::string scope = std::string(entry.attribute("scope").value_or("COMPILE"));
  if (scope == "PROVIDED" || scope == "TEST") return false;
  if (scope == "COMPILE" || scope == "RUNTIME") return true;
  return fail(fmt::format("selected module XML class directory has unsupported scope `{}`", scope));
}

bool is_xml_module_class_name(std::string_view name) {
  return name.size() > std::string_view("XmlModule_.class").size() && name.starts_with("XmlModule_") &&
         name.ends_with(".class");
}

// Whether the class root's generated XML module package holds at least one generated class; each
// class name is recorded with its root, and a name met under another root is ambiguous.
Result<bool> holds_xml_module_classes(const fs::path& class_root, std::map<std::string, fs::path>& classes) {
  const fs::path package = class_root / std::string(kXmlModulePackage);
  std::error_code ec;
  const bool exists = fs::exists(package, ec);
  if (ec) return IoError::from_errno(ec.value());
  if (!exists) return false;
  if (TRY(canonical_directory(class_root, "XML library class root")) != class_root ||
      TRY(canonical_directory(package, "generated XML module package")) != package) {
    return fail("generated XML class directory must not contain symlinked ancestors");
  }
  std::vector<fs::path> listed;
  for (fs::directory_iterator it(package, ec), end; !ec && it != end; it.increment(ec)) {
    listed.push_back(it->path());
    if (listed.size() > kXmlModulePackageBound) return fail("generated XML module package exceeds its file bound");
  }
  if (ec) return IoError::from_errno(ec.value());
  bool any = false;
  for (const fs::path& file : listed) {
    const std::string name = file.filename().string();
    if (!text::is_valid_utf8(name) || !is_xml_module_class_name(name)) continue;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return IoError::last();
    if (!S_ISREG(st.st_mode)) {
      return fail(
          fmt::format("generated XML module class `{}` is not a regular non-symlink file", paths::display(file)));
    }
    const fs::path canonical = fs::canonical(file, ec);
    if (ec) return IoError::from_errno(ec.value());
    if (canonical != file) return fail("generated XML module class escapes its declared directory");
    const auto [recorded, fresh] = classes.emplace(name, class_root);
    if (!fresh && recorded->second != class_root) {
      return fail(fmt::format("generated XML module class `{}` has ambiguous selected-module directories", name));
    }
    any = true;
  }
  return any;
}

}  // namespace

Result<fs::path> resolve_selected_module_file(const fs::path& project_root, std::string_view module_name) {
  return TRY(common_start(project_root, module_name)).module_file;
}

Result<fs::path> resolve_selected_module_production_output(const fs::path& project_root, std::string_view module_name) {
  const SelectedModule selected = TRY(common_start(project_root, module_name));
  const xml_metadata::Document document = TRY(read_module_model(selected.module_file));
  std::optional<xml_metadata::Node> manager;
  int managers = 0;
  for (const xml_metadata::Node node : document.root().descendants()) {
    if (node.has_local_name("component") && node.attribute("name") == "NewModuleRootManager") {
      manager = node;
      ++managers;
    }
  }
  if (managers != 1) {
    return fail(fmt::format("IntelliJ module `{}` must contain exactly one NewModuleRootManager", module_name));
  }
  if (const auto inherit = manager->attribute("inherit-compiler-output"); inherit && *inherit != "false") {
    return fail(fmt::format(
        "IntelliJ module `{}` must declare an explicit production output instead of inheriting compiler output",
        module_name));
  }
  std::optional<xml_metadata::Node> output;
  int outputs = 0;
  for (const xml_metadata::Node child : manager->children()) {
    if (child.has_local_name("output")) {
      output = child;
      ++outputs;
    }
  }
  if (outputs != 1) {
    return fail(fmt::format("IntelliJ module `{}` must declare exactly one production output", module_name));
  }
  constexpr std::string_view kLabel = "module production output";
  const std::string url = TRY(required_attribute(*output, "url", kLabel));
  if (!url.starts_with("file://")) {
    return fail(fmt::format("IntelliJ module `{}` production output must use a local directory URL", module_name));
  }
  if (!selected.module_file.has_parent_path()) {
    return fail(fmt::format("IntelliJ module file `{}` has no parent directory", paths::display(selected.module_file)));
  }
  const fs::path resolved = TRY(resolve_class_root(url, selected.root, selected.module_file.parent_path(), kLabel));
  const fs::path canonical = TRY(canonical_directory(resolved, kLabel));
  if (canonical != resolved || canonical == selected.root || !lies_inside(canonical, selected.root)) {
    return fail(
        fmt::format("IntelliJ module `{}` production output must be a canonical directory within the "
                    "selected project",
                    module_name));
  }
  return canonical;
}

Result<std::vector<fs::path>> resolve_selected_module_xml_class_directories(const fs::path& project_root,
                                                                            std::string_view module_name) {
  const SelectedModule selected = TRY(common_start(project_root, module_name));
  if (!selected.module_file.has_parent_path()) return fail("selected module has no directory");
  const fs::path module_dir = selected.module_file.parent_path();
  const xml_metadata::Document document = TRY(read_module_model(selected.module_file));
  constexpr std::string_view kLabel = "XML library class root";
  std::vector<fs::path> directories;
  std::set<fs::path> examined;
  std::map<std::string, fs::path> classes;
  for (const xml_metadata::Node entry : document.root().descendants()) {
    if (!entry.has_local_name("orderEntry") || entry.attribute("type") != "module-library") continue;
    if (!TRY(runtime_scope(entry))) continue;
    for (const xml_metadata::Node root : entry.descendants()) {
      const auto parent = root.parent();
      if (!root.has_local_name("root") || !parent || !parent->has_local_name("CLASSES")) continue;
      const std::string url = TRY(required_attribute(root, "url", kLabel));
      if (!url.starts_with("file://")) continue;
      const fs::path class_root = TRY(resolve_class_root(url, selected.root, module_dir, kLabel));
      if (!lies_inside(class_root, selected.root) || !examined.insert(class_root).second) continue;
      if (TRY(holds_xml_module_classes(class_root, classes))) directories.push_back(class_root);
    }
  }
  return directories;
}

}  // namespace velmora::intellij_application_launcher
