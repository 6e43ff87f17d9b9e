#pragma once
// Decoding the run configurations of a group's source files.

#include <filesystem>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "project_run_configuration_inputs/source_group.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::project::run_configuration_inputs {

// Bounds of one decode.
inline constexpr std::size_t kMaxSources = 4096;
inline constexpr std::size_t kMaxConfigurations = 4096;
inline constexpr std::size_t kMaxSourceBytes = 2'097'152;

// Reads (bounded, 2 MiB) and parses every source in order and decodes its configurations:
// elements without "name" and templates (default="true") are skipped. Fails on more than
// 4,096 sources ("project run-configuration source limit exceeded", before any read), on
// more than 4,096 configurations ("project run-configuration limit exceeded"), and with the
// bounded read's and the XML reader's errors. On failure nothing is returned.
Result<std::vector<IdeaRunConfiguration>> decode_sources(std::vector<std::filesystem::path> sources);

// Decodes one configuration element; never fails.
IdeaRunConfiguration decode_configuration(const std::filesystem::path& source_path, xml_metadata::Node element,
                                          std::string_view name);

// Reads one run-configuration file within 2 MiB and parses it.
Result<xml_metadata::Document> read_run_configuration_document(const std::filesystem::path& path);

}  // namespace velmora::project::run_configuration_inputs
