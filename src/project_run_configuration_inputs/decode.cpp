/*
 * Turns source files into owned records in one pass: each file is read, parsed and searched for
 * configuration elements, and the named non-templates are decoded in turn. The first error ends
 * the pass and drops what was gathered.
 */
#include "project_run_configuration_inputs/decode.hpp"

#include "platform/stable_read.hpp"
#include "project_run_configuration_inputs/run_configuration_xml.hpp"

namespace velmora::project::run_configuration_inputs {

Result<xml_metadata::Document> read_run_configuration_document(const std::filesystem::path& path) {
  const std::string text = TRY(platform::read_stable_bounded_text(path, kMaxSourceBytes));
  auto document = xml_metadata::parse(text);
  if (!document) return document.error().to_velmora_error();
  return std::move(*document);
}

Result<std::vector<IdeaRunConfiguration>> decode_sources(std::vector<std::filesystem::path> sources) {
  if (sources.size() > kMaxSources) return VelmoraError::message("project run-configuration source limit exceeded");
  std::vector<IdeaRunConfiguration> out;
  for (const auto& path : sources) {
    const auto document = TRY(read_run_configuration_document(path));
    for (const auto element : run_configuration_nodes(document)) {
      const auto name = element.attribute("name");
      if (!name || is_template_configuration_node(element)) continue;
      // Skipped elements never reach this test, so templates don't use up the limit; the 4,096th
      // record is still added and the next one fails.
      if (out.size() >= kMaxConfigurations) return VelmoraError::message("project run-configuration limit exceeded");
      out.push_back(decode_configuration(path, element, *name));
    }
  }
  return out;
}

}  // namespace velmora::project::run_configuration_inputs
