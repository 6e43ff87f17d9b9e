#include "intellij_application_launcher/runtime_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::intellij_application_launcher {

namespace fs = std::filesystem;

namespace {

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

Result<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  return canonical;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

bool is_supported_module_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 256) return false;
  for (const char c : name) {
    const bool good =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!good) return false;
  }
  return true;
}

Status require_supported_module_name(std::string_view name) {
  if (is_supported_module_name(name)) return ok();
  return fail(fmt::format("IntelliJ module name `{}` is outside the supported runtime model", name));
}

Result<std::string> required_attribute(const xml_metadata::Node& element, std::string_view name,
                                       std::string_view label) {
  const auto value = element.attribute(name);
  if (!value || text::trim(*value).empty()) {
    return fail(fmt::format("IntelliJ {} is missing required `{}`", label, name));
  }
  return std::string(*value);
}

Result<fs::path> canonical_directory(const fs::path& path, std::string_view label) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  if (!S_ISDIR(st.st_mode)) {
    return fail(fmt::format("{} `{}` is not a regular non-symlink directory", label, paths::display(path)));
  }
  return canonical_of(path);
}

Result<std::string> read_bounded_regular_utf8(const fs::path& path, std::uint64_t bound, std::string_view label) {
  const auto refused = [&] {
    return fail(fmt::format("{} `{}` is not a bounded regular file", label, paths::display(path)));
  };
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP || errno == ENOENT || errno == ENOTDIR) return refused();
    return IoError::last();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > bound) return refused();
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string bytes = TRY(platform::read_descriptor_bytes(fd.get(), size));
  // What the file gained after fstat is not read.
  if (bytes.size() > size) bytes.resize(size);
  if (!text::is_valid_utf8(bytes)) {
    return IoError::custom(IoKind::invalid_data, fmt::format("`{}` is not valid UTF-8", paths::display(path)));
  }
  return bytes;
}

Result<xml_metadata::Document> read_module_model(const fs::path& module_file) {
  const std::string text = TRY(read_bounded_regular_utf8(module_file, kModuleFileBound, "IntelliJ module model"));
  auto document = xml_metadata::parse(text);
  if (!document) return document.error().to_velmora_error();
  return std::move(*document);
}

bool lies_inside(const fs::path& path, const fs::path& directory) {
  return paths::strip_prefix(path.native(), directory.native()).has_value();
}

Result<ModuleRegistry> read_module_registry(const fs::path& root) {
  const std::string text =
      TRY(read_bounded_regular_utf8(root / ".idea/modules.xml", kModuleRegistryBound, "IntelliJ module registry"));
  auto document = xml_metadata::parse(text);
  if (!document) return document.error().to_velmora_error();
  ModuleRegistry registry;
  bool any = false;
  for (const xml_metadata::Node node : document->root().descendants()) {
    if (!node.has_local_name("module")) continue;
    any = true;
    const std::string filepath = TRY(required_attribute(node, "filepath", "module registry entry"));
    if (const auto fileurl = node.attribute("fileurl");
        fileurl && !text::trim(*fileurl).empty() && *fileurl != "file://" + filepath) {
      return fail(fmt::format("IntelliJ module registry fileurl/filepath mismatch for `{}`", filepath));
    }
    constexpr std::string_view kPrefix = "$PROJECT_DIR$/";
    if (!filepath.starts_with(kPrefix)) {
      return fail(fmt::format("IntelliJ module filepath `{}` is not project-relative", filepath));
    }
    const std::string_view rest = std::string_view(filepath).substr(kPrefix.size());
    const auto components = paths::components(rest);
    bool safe = !components.empty();
    for (const auto& component : components) {
      safe = safe && component.kind == paths::ComponentKind::normal && !component.bytes.starts_with('.');
    }
    if (!safe) return fail(fmt::format("IntelliJ module filepath `{}` has an unsafe shape", rest));
    const fs::path file = root / std::string(rest);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(fmt::format("IntelliJ module file `{}` is not a regular non-symlink file", paths::display(file)));
    }
    const fs::path canonical = TRY(canonical_of(file));
    if (!lies_inside(canonical, root) || canonical.extension() != ".iml") {
      return fail(fmt::format("IntelliJ module file `{}` escapes the project or is not an IML file",
                              paths::display(canonical)));
    }
    const std::string name = canonical.stem().string();
    if (!text::is_valid_utf8(name)) {
      return fail(fmt::format("IntelliJ module file `{}` has no UTF-8 module name", paths::display(canonical)));
    }
    TRY(require_supported_module_name(name));
    if (!registry.emplace(name, canonical).second) {
      return fail(fmt::format("IntelliJ module `{}` is declared more than once", name));
    }
    if (registry.size() > 256) return fail("IntelliJ module registry exceeds the safety bound");
  }
  if (!any) return fail("IntelliJ module registry does not declare a module");
  return registry;
}

Result<fs::path> resolve_class_root(std::string_view url, const fs::path& project_dir, const fs::path& module_dir,
                                    std::string_view label) {
  std::string path;
  if (url.starts_with("jar://")) {
    if (url.size() < 8 || !url.ends_with("!/")) {
      return fail(fmt::format("IntelliJ {} JAR URL `{}` has an unsupported shape", label, url));
    }
    path = std::string(url.substr(6, url.size() - 8));
  } else if (url.starts_with("file://")) {
    path = std::string(url.substr(7));
  } else {
    return fail(fmt::format("IntelliJ {} URL `{}` uses an unsupported scheme", label, url));
  }
  replace_all(path, "$PROJECT_DIR$", text::lossy_utf8(project_dir.native()));
  replace_all(path, "$MODULE_DIR$", text::lossy_utf8(module_dir.native()));
  if (path.find('$') != std::string::npos) {
    return fail(fmt::format("IntelliJ {} URL `{}` contains an unresolved macro", label, url));
  }
  bool normal = paths::is_absolute(path);
  for (const auto& component : paths::components(path))
    normal = normal && component.kind != paths::ComponentKind::parent;
  if (!normal) return fail(fmt::format("IntelliJ {} path `{}` is not a normalized absolute path", label, path));
  return fs::path(path);
}

}  // namespace velmora::intellij_application_launcher
