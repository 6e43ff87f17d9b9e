/*
 * Collects the distinct output or source roots named by a project's module files. The public
 * functions go through a memo keyed by kind and project root; on a miss, discover walks the module
 * documents, renders each matching element's URL to a path inside the project and charges it to
 * one budget, whose ordered set becomes the result. The first failure ends the walk, so a caller
 * gets the full list or an error, not a partial list. Failures carry a class that separates
 * unreadable files from invalid models until the outermost functions reduce them to text.
 */
#include "jps_launch/module_roots.hpp"

#include <fmt/format.h>

#include "jps_launch/discovery_memo.hpp"
#include "jps_launch/model_paths.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace module_roots {
namespace {

using application_scope::ModuleFilesFailure;

std::unexpected<ModuleFilesFailure> invalid_roots(std::string text) {
  return std::unexpected(ModuleFilesFailure{ModuleFilesFailure::Class::Invalid, std::move(text)});
}

enum class RootKind { Outputs, Sources };

RootsResult discover(const fs::path& project_root, RootKind kind) {
  const auto files = application_scope::module_files(project_root);
  if (!files) return std::unexpected(files.error());
  // Found in a pass of its own because the "configuration" module may come last, while the flag
  // already matters for the first document. Source discovery skips this pass, so module names are
  // not checked there.
  bool customer = false;
  if (kind == RootKind::Outputs) {
    for (const fs::path& file : *files) {
      const auto name = idea_module_name(file);
      if (!name) return invalid_roots(name.error().text());
      if (*name == "configuration") customer = true;
    }
  }
  const bool outputs = kind == RootKind::Outputs;
  RootBudget budget;
  for (const fs::path& file : *files) {
    const auto kept = discovery_memo::module_document(
        file, outputs ? "IntelliJ output-root module model" : "IntelliJ source-root module model");
    if (!kept) {
      // An unreadable document keeps its own class instead of being reported as an invalid model.
      if (kept.error().unreadable) {
        return std::unexpected(ModuleFilesFailure{ModuleFilesFailure::Class::Unreadable, kept.error().text});
      }
      return invalid_roots(fmt::format("invalid `{}`: {}", paths::display(file), kept.error().text));
    }
    // A borrowed pointer: kept has to stay alive while the document and its nodes are in use.
    const xml_metadata::Document* document = kept->get();
    const auto directory = module_directory(*document, file);
    if (!directory) return invalid_roots(directory.error().text());
    for (const xml_metadata::Node node : document->root().descendants()) {
      if (!node.is_element()) continue;
      const std::string_view name = node.local_name();
      const bool wanted = outputs ? (name == "output" || name == "output-test") : name == "sourceFolder";
      if (!wanted) continue;
      const auto root =
          local_root(node, *directory, project_root, outputs ? "module output root" : "module source root");
      if (!root) return invalid_roots(root.error().text());
      if (auto admitted = budget.insert(*root, outputs); !admitted) return invalid_roots(admitted.error().text());
    }
    if (customer) {
      std::optional<xml_metadata::Node> content;
      for (const xml_metadata::Node node : document->root().descendants()) {
        if (node.is_element() && node.local_name() == "content") {
          content = node;
          break;
        }
      }
      if (!content) return invalid_roots("Zedorizid customer module has no content root for JPS output");
      const auto root = local_root(*content, *directory, project_root, "Zedorizid customer module content root");
      if (!root) return invalid_roots(root.error().text());
      // Charged as a small set like the other output roots, so customer roots and declared outputs
      // share the limit of 64. The flag is set only during output discovery, so source lists do
      // not get this path.
      if (auto admitted = budget.insert(*root / "plugins/Gosu/idea-gclasses", true); !admitted) {
        return invalid_roots(admitted.error().text());
      }
    }
  }
  // Finding no roots is an error, also for a project without module files, so a successful result
  // holds at least one path.
  if (budget.paths().empty()) {
    return invalid_roots(outputs ? "IDEA module model does not contain explicit output roots"
                                 : "IDEA module model does not contain source roots");
  }
  return std::vector<fs::path>(budget.paths().begin(), budget.paths().end());
}

}  // namespace

// The root element is checked here, before discover reads roots from the document. A bare file
// name such as "a.iml" has no parent and is refused, since "$MODULE_DIR$" would have no value.
Result<fs::path> module_directory(const xml_metadata::Document& module, const fs::path& path) {
  if (!module.root_element().has_local_name("module")) {
    return VelmoraError::message("IntelliJ module model has an invalid root");
  }
  if (!path.has_parent_path()) return VelmoraError::message("IntelliJ module file has no parent");
  return path.parent_path();
}

Result<fs::path> local_root(const xml_metadata::Node& element, const fs::path& module_directory,
                            const fs::path& project_root, std::string_view label) {
  const auto url = element.attribute("url");
  if (!url) return VelmoraError::message(fmt::format("{} has no URL", label));
  const fs::path path = TRY(idea_file_url_path(*url, module_directory, project_root, label));
  // Compared after macros are expanded and the path is normalised, so the test sees the final
  // location rather than the text of the URL. The project root itself is accepted.
  if (!path_root_index::lies_under_or_equals(path, project_root)) {
    return VelmoraError::message(fmt::format("{} escapes the project", label));
  }
  return path;
}

namespace {

// Only a successful list is kept; after a failure the next call walks the model again. The two
// memo names must stay different, or output and source roots of one project would answer for each
// other.
RootsResult discover_kept(const fs::path& project_root, RootKind kind) {
  const std::string_view memo_kind = kind == RootKind::Outputs ? "module output roots" : "module source roots";
  if (auto kept = discovery_memo::find(memo_kind, project_root)) return std::move(*kept);
  auto roots = discover(project_root, kind);
  if (roots) discovery_memo::keep(memo_kind, project_root, *roots);
  return roots;
}

}  // namespace

RootsResult discover_outputs(const fs::path& project_root) { return discover_kept(project_root, RootKind::Outputs); }
RootsResult discover_sources(const fs::path& project_root) { return discover_kept(project_root, RootKind::Sources); }

}  // namespace module_roots

Result<std::vector<fs::path>> discover_output_roots(const fs::path& project_root) {
  auto roots = module_roots::discover_outputs(project_root);
  // The failure class is dropped here; a caller that must tell unreadable from invalid uses
  // discover_outputs directly.
  if (!roots) return VelmoraError::message(roots.error().text);
  return std::move(*roots);
}

Result<std::vector<fs::path>> discover_source_roots(const fs::path& project_root) {
  auto roots = module_roots::discover_sources(project_root);
  if (!roots) return VelmoraError::message(roots.error().text);
  return std::move(*roots);
}

}  // namespace velmora::headless_jps
