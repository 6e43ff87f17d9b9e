#pragma once
// The entity metadata catalog: a project's entity and entity extension files read into one
// record per entity (its table, type, effective-dated branch type, row timestamp columns, foreign
// keys and child relations). Strict about the layout, tolerant about single files: one that is not
// well-formed XML or not an entity definition is passed over. Built once, then only read.
//
// Each file is read through the bounded XML reader: a file beyond its bounds fails the whole
// catalog naming the file, since skipping it would drop that entity's keys from every plan.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::database {

struct ForeignKeyMetadata {
  std::string name;
  std::string target_entity;
  std::optional<std::string> column_name;

  bool operator==(const ForeignKeyMetadata&) const = default;
};

struct ChildRelationMetadata {
  std::string name;
  std::optional<std::string> target_entity;
  std::optional<std::string> link_field;
  std::optional<std::string> edge_table;
  std::optional<std::string> owner_column;
  bool owner = false;
  bool cascade_delete = false;
  bool single_valued = false;

  bool operator==(const ChildRelationMetadata&) const = default;
};

struct EntityMetadata {
  std::string name;
  std::string table;
  std::filesystem::path source_path;
  std::optional<std::string> entity_type;
  std::optional<std::string> eff_dated_branch_type;
  std::vector<std::string> timestamp_columns;
  std::vector<ForeignKeyMetadata> foreign_keys;
  std::vector<ChildRelationMetadata> child_relations;

  bool operator==(const EntityMetadata&) const = default;
};

struct MetadataCatalog {
  std::filesystem::path metadata_root;
  std::vector<EntityMetadata> entities;  // ascending byte order of `table`
};

// modules/configuration/config/metadata/entity, then config/extensions/entity when present.
Result<MetadataCatalog> inspect_metadata(const std::filesystem::path& project_root);

// The first entity whose name, table or source file name without extension equals the text,
// ignoring ASCII case.
const EntityMetadata* find_entity(const std::vector<EntityMetadata>& entities, std::string_view text);

// "true", "yes" or "1" after trimming and ASCII lower-casing; absent is false.
bool is_true_xml_attr(std::optional<std::string_view> value);

}  // namespace velmora::database
