/*
 * Builds a catalog of entities from the XML definitions under a project's configuration folder.
 * inspect_metadata lists the metadata folder and, if present, the extensions folder with walk,
 * turns each candidate file into an entity with read_entity and folds it into the list with merge,
 * so that definitions sharing a name or table become one entry. find_entity then looks up entries
 * in that list. A read error stops the inspection, while a file that is not well-formed XML or not
 * an entity definition is passed over.
 */
#include "database/metadata_catalog.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <utility>

#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::database {
namespace {

namespace fs = std::filesystem;

// Kept in lower case because read_entity folds a column's name before searching here; an entry
// with a capital would never match.
constexpr std::array<std::string_view, 12> kTimestampNames = {
    "createdate", "createtime",   "updatedate",  "updatetime",    "recorddate",    "logdate",
    "modifiedtime", "writtendate", "retiredtime", "lastlogintime", "lastlogindate", "lastupdatedtime"};

// Uses lstat, so a link counts as present even when its target is gone; walk's stat then reports
// the error.
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> attribute(const xml_metadata::Node& node, std::string_view name) {
  if (auto value = node.attribute(name)) return std::string(*value);
  return std::nullopt;
}

// A root's files in the walk's order: the most recently pushed folder listed next, its entries as
// the listing yields them, folders (links followed) pushed, everything else kept. A folder reached
// again through a link is not listed twice.
Result<std::vector<fs::path>> walk(const fs::path& root, std::set<std::pair<dev_t, ino_t>>& listed) {
  std::vector<fs::path> files;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return IoError::last();
    // Device and inode identify the folder whatever path led to it, which also ends link cycles: a
    // link back to a parent folder is found in the set and skipped.
    if (!listed.emplace(st.st_dev, st.st_ino).second) continue;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) return IoError::last();
    while (true) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it must be cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) return IoError::last();
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      fs::path path = dir / name;
      struct stat target {};
      // An entry whose stat fails, such as a dangling link, is kept as a file rather than failing
      // the walk here.
      if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
        stack.push_back(std::move(path));
      } else {
        files.push_back(std::move(path));
      }
    }
  }
  return files;
}

bool is_candidate(const fs::path& file) {
  const std::string extension = file.extension().string();
  return extension == ".eti" || extension == ".eix" || extension == ".etx";
}

// The entity a file defines; nothing for a file that isn't well-formed XML or an entity definition.
Result<std::optional<EntityMetadata>> read_entity(const fs::path& file) {
  std::string text = TRY(platform::read_file_bytes(file, xml_metadata::kMaxInputBytes));
  const auto bounded = [&](std::string_view message) {
    return VelmoraError::message(fmt::format("{} ({})", message, paths::display(file)));
  };
  if (text.size() > xml_metadata::kMaxInputBytes) return bounded(xml_metadata::kByteBoundMessage);
  if (!text::is_valid_utf8(text)) return platform::invalid_utf8_error();
  auto document = xml_metadata::parse(text);
  if (!document) {
    // Exceeding a parser bound is an error that names the file, unlike malformed XML, which only
    // means that the file defines no entity.
    if (document.error().kind == xml_metadata::Error::Kind::bound) return bounded(document.error().text());
    return std::nullopt;
  }
  const xml_metadata::Node root = document->root_element();
  const std::string_view kind = root.local_name();
  if (kind != "entity" && kind != "extension" && kind != "internalExtension") return std::nullopt;

  EntityMetadata entity;
  if (auto name = attribute(root, "entity")) {
    entity.name = std::move(*name);
  } else if (auto entity_name = attribute(root, "entityName")) {
    entity.name = std::move(*entity_name);
  } else if (auto plain = attribute(root, "name")) {
    entity.name = std::move(*plain);
  } else {
    const std::string stem = file.stem().string();
    entity.name = text::is_valid_utf8(stem) ? stem : "unknown";
  }
  // Without a table attribute the table is the entity's name in lower case: "Claim" gives "claim".
  entity.table = attribute(root, "table").value_or(text::ascii_lower(entity.name));
  entity.source_path = file;
  entity.entity_type = attribute(root, "type");
  entity.eff_dated_branch_type = attribute(root, "effDatedBranchType");

  // The set removes exact repeats and leaves the names sorted. They keep the file's spelling:
  // "UpdateTime" matches "updatetime" but is stored as written.
  std::set<std::string> timestamps;
  for (const auto node : root.descendants()) {
    if (!node.is_element()) continue;
    const std::string_view local = node.local_name();
    const auto name = node.attribute("name");
    if (name && (local == "column" || local == "typekey" || local == "foreignkey" || local == "monetaryamount") &&
        std::ranges::find(kTimestampNames, text::ascii_lower(*name)) != kTimestampNames.end()) {
      timestamps.emplace(*name);
    }
    if (local == "foreignkey") {
      ForeignKeyMetadata key{attribute(node, "name").value_or(""), attribute(node, "fkentity").value_or(""),
                             attribute(node, "columnName")};
      // Without a columnName the key's own name serves as its column. A key with no target entity
      // is dropped on the next line.
      if (!key.column_name) key.column_name = attribute(node, "name");
      if (!key.target_entity.empty()) entity.foreign_keys.push_back(std::move(key));
    }
    std::optional<std::string> target;
    ChildRelationMetadata relation;
    // Each branch assigns target only when the element's name fits, and is taken only when the
    // attribute exists. An element without its target attribute therefore falls through to the
    // continue and adds no relation.
    if (local == "edgeForeignKey" && (target = attribute(node, "fkentity"))) {
      relation.edge_table = attribute(node, "edgeTableName");
      relation.owner_column = "OwnerID";
      relation.owner = relation.cascade_delete = relation.single_valued = true;
    } else if (local == "onetoone" && (target = attribute(node, "fkentity"))) {
      relation.link_field = attribute(node, "linkField");
      relation.single_valued = true;
    } else if (local == "array" && (target = attribute(node, "arrayentity"))) {
      relation.link_field = attribute(node, "arrayfield");
      relation.single_valued = false;
    } else {
      continue;
    }
    // An edge foreign key has had both flags set to true above, so its attributes must not
    // overwrite them.
    if (local != "edgeForeignKey") {
      relation.owner = is_true_xml_attr(node.attribute("owner"));
      relation.cascade_delete = is_true_xml_attr(node.attribute("cascadeDelete"));
    }
    // Reads the target as the fallback name, so it must run before the target is moved out below.
    relation.name = attribute(node, "name").value_or(*target);
    relation.target_entity = std::move(target);
    entity.child_relations.push_back(std::move(relation));
  }
  entity.timestamp_columns.assign(timestamps.begin(), timestamps.end());
  return entity;
}

bool same_key(const ForeignKeyMetadata& a, const ForeignKeyMetadata& b) {
  return text::ascii_iequals(a.name, b.name) && text::ascii_iequals(a.target_entity, b.target_entity) &&
         a.column_name == b.column_name;
}

// Only the name ignores case. Two relations that differ in another field, for example in
// cascade_delete, are both kept by merge.
bool same_relation(const ChildRelationMetadata& a, const ChildRelationMetadata& b) {
  return text::ascii_iequals(a.name, b.name) && a.target_entity == b.target_entity && a.link_field == b.link_field &&
         a.edge_table == b.edge_table && a.owner_column == b.owner_column && a.owner == b.owner &&
         a.cascade_delete == b.cascade_delete && a.single_valued == b.single_valued;
}

// Into the first entity of the same name or table; otherwise appended.
void merge(std::vector<EntityMetadata>& entities, EntityMetadata entity) {
  const auto match = std::ranges::find_if(entities, [&](const EntityMetadata& e) {
    return text::ascii_iequals(e.name, entity.name) || text::ascii_iequals(e.table, entity.table);
  });
  if (match == entities.end()) {
    entities.push_back(std::move(entity));
    return;
  }
  // The first definition wins: its name, table and source path stay, and these two types are
  // filled in only where it had none. The lists below grow instead, each new item going to the
  // end, so merged timestamp columns are no longer sorted as a whole.
  if (!match->entity_type) match->entity_type = std::move(entity.entity_type);
  if (!match->eff_dated_branch_type) match->eff_dated_branch_type = std::move(entity.eff_dated_branch_type);
  for (auto& column : entity.timestamp_columns) {
    if (std::ranges::none_of(match->timestamp_columns,
                             [&](const std::string& c) { return text::ascii_iequals(c, column); })) {
      match->timestamp_columns.push_back(std::move(column));
    }
  }
  for (auto& key : entity.foreign_keys) {
    if (std::ranges::none_of(match->foreign_keys, [&](const ForeignKeyMetadata& k) { return same_key(k, key); })) {
      match->foreign_keys.push_back(std::move(key));
    }
  }
  for (auto& relation : entity.child_relations) {
    if (std::ranges::none_of(match->child_relations,
                             [&](const ChildRelationMetadata& r) { return same_relation(r, relation); })) {
      match->child_relations.push_back(std::move(relation));
    }
  }
}

}  // namespace

Result<MetadataCatalog> inspect_metadata(const std::filesystem::path& project_root) {
  const fs::path config = project_root / "modules" / "configuration" / "config";
  MetadataCatalog catalog;
  catalog.metadata_root = config / "metadata";
  if (!something_at(catalog.metadata_root)) return VelmoraError::MissingFile{catalog.metadata_root};
  const fs::path entity_dir = catalog.metadata_root / "entity";
  if (!something_at(entity_dir)) return VelmoraError::MissingFile{entity_dir};
  // The metadata folder comes first, so its entities are already in the list when those under
  // extensions are merged. The extensions folder is optional, unlike the two checked above.
  std::vector<fs::path> roots{entity_dir};
  if (const fs::path extensions = config / "extensions" / "entity"; something_at(extensions)) roots.push_back(extensions);

  // Shared by both roots, so a folder that can be reached from each is read once, under the first.
  std::set<std::pair<dev_t, ino_t>> listed;
  for (const auto& root : roots) {
    for (const auto& file : TRY(walk(root, listed))) {
      if (!is_candidate(file)) continue;
      if (auto entity = TRY(read_entity(file))) merge(catalog.entities, std::move(*entity));
    }
  }
  // Sorted only after the last merge, since merge relies on the order of arrival to choose the
  // entry that wins. Entities with equal tables keep that order.
  std::ranges::stable_sort(catalog.entities, {}, &EntityMetadata::table);
  return catalog;
}

// Tests name, table and file stem on one entity before going to the next, so an earlier entity's
// stem wins over a later entity's name. The stem is that of the first file merged into the entry.
// The pointer refers into the given vector and is valid only while that vector is unchanged.
const EntityMetadata* find_entity(const std::vector<EntityMetadata>& entities, std::string_view text) {
  for (const auto& entity : entities) {
    if (text::ascii_iequals(entity.name, text) || text::ascii_iequals(entity.table, text)) return &entity;
    const std::string stem = entity.source_path.stem().string();
    if (text::is_valid_utf8(stem) && text::ascii_iequals(stem, text)) return &entity;
  }
  return nullptr;
}

// An absent attribute is false, as is any word not listed: " Yes " is true after trimming and
// folding, while "on" is false.
bool is_true_xml_attr(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string folded = text::ascii_lower(text::trim(*value));
  return folded == "true" || folded == "yes" || folded == "1";
}

}  // namespace velmora::database
