// The entity metadata catalog on small project trees: the layout errors, file selection, the
// fields of one entity, the merge of extensions, lookups and the bounds of a single file.

#include "database/metadata_catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::database;
using velmora::testing::TempDir;
using velmora::testing::write_file_creating_parents;

namespace {

// A temporary project tree in which a test places its metadata files. The paths depend on one
// another in the order of declaration, starting from tmp, so the order matters.
struct Project {
  TempDir tmp;
  fs::path root = tmp / "project";
  fs::path config = root / "modules/configuration/config";
  fs::path entity = config / "metadata/entity";
  // Not created by the constructor, since a project without extensions is valid; put creates the
  // folder when a test writes into it.
  fs::path extensions = config / "extensions/entity";

  // The entity folder is the one that the catalog requires, and creating it creates its parents as
  // well.
  Project() { fs::create_directories(entity); }
  void put(const fs::path& path, std::string_view text) const { write_file_creating_parents(path, text); }
  MetadataCatalog catalog() const {
    // The error text is evaluated only when the check fails, so calling error() here is fine for a
    // successful result.
    auto result = inspect_metadata(root);
    EXPECT_TRUE(result) << result.error().text();
    // A fatal assertion cannot be used in a function that returns a value, so a failure yields an
    // empty catalog and the caller's own size check stops the test.
    return result ? std::move(*result) : MetadataCatalog{};
  }
};

TEST(MetadataCatalog, TheLayoutIsStrict) {
  TempDir tmp;
  // Uses a bare directory instead of Project, whose constructor would already create the folders
  // that this test needs to be missing.
  const fs::path metadata = tmp / "modules/configuration/config/metadata";
  EXPECT_EQ(inspect_metadata(tmp.path()).error().text(), "required file was not found: " + metadata.string());
  fs::create_directories(metadata);
  // The folders are checked from the outside in, so once the metadata folder exists the error
  // moves on to the entity folder inside it.
  EXPECT_EQ(inspect_metadata(tmp.path()).error().text(),
            "required file was not found: " + (metadata / "entity").string());
  fs::create_directories(metadata / "entity");
  const auto empty = inspect_metadata(tmp.path());
  ASSERT_TRUE(empty);  // no extension folder is no error
  EXPECT_EQ(empty->metadata_root, metadata);
  EXPECT_TRUE(empty->entities.empty());
}

TEST(MetadataCatalog, OneEntitysFieldsFromItsFile) {
  Project p;
  p.put(p.entity / "Foo.eti", R"(<?xml version="1.0"?>
<entity xmlns="http://example.invalid/datamodel" type="retireable" effDatedBranchType="PolicyPeriod">
  <column name="CreateTime"/><column name="createTime"/><typekey name="RetiredTime"/><column name="Other"/>
  <foreignkey name="Account" fkentity="Account" columnName="AccountID"/>
  <foreignkey name="Owner" fkentity="User"/>
  <foreignkey fkentity="Group"/>
  <foreignkey name="Dropped" fkentity=""/>
  <array arrayentity="Note" arrayfield="Foo" owner=" Yes " cascadeDelete="on"/>
  <onetoone name="Detail" fkentity="FooDetail" linkField="Foo" owner="1" cascadeDelete="TRUE"/>
  <edgeForeignKey name="Edge" fkentity="Bar" edgeTableName="foo_bar" owner="false" cascadeDelete="no"/>
  <array name="NoTarget"/>
  <onetoone name="EmptyTarget" fkentity=""/>
</entity>
)");
  // Ignored: another extension, an upper-case one, a type list, a file that isn't XML.
  p.put(p.entity / "Skipped.xml", R"(<entity entity="Xml"/>)");
  // These files are passed over without an error: the catalog succeeds and holds Foo alone.
  p.put(p.entity / "Upper.ETI", R"(<entity entity="Upper"/>)");
  p.put(p.entity / "TypeList.eti", R"(<typelist name="T"/>)");
  p.put(p.entity / "Broken.eti", R"(<entity entity="Broken">)");

  const MetadataCatalog catalog = p.catalog();
  ASSERT_EQ(catalog.entities.size(), 1u);
  const EntityMetadata& foo = catalog.entities[0];
  // The root element has neither an entity name nor a table attribute. The name therefore comes
  // from the file name, and the table is that name in lower case.
  EXPECT_EQ(foo.name, "Foo");
  EXPECT_EQ(foo.table, "foo");
  EXPECT_EQ(foo.source_path, p.entity / "Foo.eti");
  EXPECT_EQ(foo.entity_type, "retireable");
  EXPECT_EQ(foo.eff_dated_branch_type, "PolicyPeriod");
  // A typekey counts as well as a column. Within one file, names that differ in case are both
  // kept, and byte order puts createTime last. Other is not among them.
  EXPECT_EQ(foo.timestamp_columns, (std::vector<std::string>{"CreateTime", "RetiredTime", "createTime"}));
  // Without columnName the key's own name serves as the column, as for Owner. With neither, the
  // column stays unset and the name is empty. A key with an empty fkentity is left out.
  EXPECT_EQ(foo.foreign_keys, (std::vector<ForeignKeyMetadata>{{"Account", "Account", "AccountID"},
                                                               {"Owner", "User", "Owner"},
                                                               {"", "Group", std::nullopt}}));
  // An array without a name takes that of its target. The first two flags are owner and
  // cascadeDelete, where "on" does not count as true; for the edge key both are true although its
  // attributes say false and no. The third flag is false for the array and true for the other
  // kinds. An array without a target is dropped, but a onetoone with an empty one is kept.
  const std::vector<ChildRelationMetadata> relations = {
      {"Note", "Note", "Foo", std::nullopt, std::nullopt, true, false, false},
      {"Detail", "FooDetail", "Foo", std::nullopt, std::nullopt, true, true, true},
      {"Edge", "Bar", std::nullopt, "foo_bar", "OwnerID", true, true, true},
      {"EmptyTarget", "", std::nullopt, std::nullopt, std::nullopt, false, false, true},
  };
  EXPECT_EQ(foo.child_relations, relations);
}

TEST(MetadataCatalog, ExtensionsMergeIntoTheirBaseEntity) {
  Project p;
  p.put(p.entity / "Account.eti", R"(<entity entity="Account" table="account">
  <column name="CreateTime"/><foreignkey name="Owner" fkentity="User"/><array arrayentity="Note"/>
</entity>)");
  p.put(p.entity / "Policy.eti", R"(<entity entity="Policy" table="policy" type="versionable"/>)");
  // The extension sits in a subfolder and mixes repeated entries with new ones, in order to show
  // what the merge treats as equal.
  p.put(p.extensions / "nested/Account_Ext.etx", R"(<extension entityName="Account" type="retireable"
    effDatedBranchType="Branch"><column name="CREATETIME"/><column name="UpdateTime"/>
  <foreignkey name="owner" fkentity="user" columnName="Owner"/><foreignkey name="Owner" fkentity="User" columnName="OwnerID"/>
  <array arrayentity="Note"/><array arrayentity="Note" owner="true"/></extension>)");
  // An internalExtension in an .eix file is merged too, and POLICY finds Policy because case is
  // ignored.
  p.put(p.extensions / "Policy.eix", R"(<internalExtension entityName="POLICY" type="other"/>)");
  // No base entity has this name, so the extension becomes an entity of its own.
  p.put(p.extensions / "Lonely.etx", R"(<extension entityName="Lonely" table="a_lonely"/>)");

  const MetadataCatalog catalog = p.catalog();
  ASSERT_EQ(catalog.entities.size(), 3u);
  // Sorted by table.
  EXPECT_EQ(catalog.entities[0].table, "a_lonely");
  // The underscore has a lower byte value than c, which is why a_lonely comes before account.
  EXPECT_EQ(catalog.entities[1].table, "account");
  EXPECT_EQ(catalog.entities[2].table, "policy");
  const EntityMetadata& account = catalog.entities[1];
  EXPECT_EQ(account.name, "Account");
  EXPECT_EQ(account.source_path, p.entity / "Account.eti");
  EXPECT_EQ(account.entity_type, "retireable");  // the base had none
  EXPECT_EQ(account.eff_dated_branch_type, "Branch");
  // CREATETIME is taken as a repeat of CreateTime: the merge ignores case, although a single file
  // may keep both spellings.
  EXPECT_EQ(account.timestamp_columns, (std::vector<std::string>{"CreateTime", "UpdateTime"}));
  // The base key has no columnName and so uses Owner, which makes the extension's lower-case key a
  // repeat of it. The second one differs in its column, OwnerID, and is added.
  EXPECT_EQ(account.foreign_keys, (std::vector<ForeignKeyMetadata>{{"Owner", "User", "Owner"},
                                                                   {"Owner", "User", "OwnerID"}}));
  // The plain Note array repeats the base's and is dropped, while the one with owner set differs
  // in that flag and stays as a second relation.
  ASSERT_EQ(account.child_relations.size(), 2u);
  EXPECT_TRUE(account.child_relations[1].owner);
  EXPECT_EQ(catalog.entities[2].entity_type, "versionable");  // the base's own type stays

  // The result is a pointer into the list that was passed in, so that list has to outlive it. Case
  // is ignored, and an unknown name or an empty list gives null.
  EXPECT_EQ(find_entity(catalog.entities, "ACCOUNT"), &catalog.entities[1]);
  EXPECT_EQ(find_entity(catalog.entities, "lonely"), &catalog.entities[0]);
  EXPECT_EQ(find_entity(catalog.entities, "LONELY"), &catalog.entities[0]);
  EXPECT_EQ(find_entity(catalog.entities, "Nothing"), nullptr);
  EXPECT_EQ(find_entity({}, "Account"), nullptr);
}

TEST(MetadataCatalog, TheSourceFilesNameFindsAnEntityWhoseNameDiffers) {
  Project p;
  p.put(p.entity / "Account_Ext.eti", R"(<entity entity="Customer" table="cust"/>)");
  const MetadataCatalog catalog = p.catalog();
  // Neither the name Customer nor the table cust matches here; the match comes from the file name
  // without its extension, again ignoring case.
  EXPECT_EQ(find_entity(catalog.entities, "account_ext"), &catalog.entities[0]);
}

TEST(MetadataCatalog, AFolderReachedTwiceIsListedOnce) {
  Project p;
  p.put(p.entity / "sub/Foo.eti", R"(<entity entity="Foo"><column name="CreateTime"/></entity>)");
  // The link leads back to the folder that contains it, so a walk that followed it without
  // remembering visited folders would not end.
  fs::create_directory_symlink(p.entity, p.entity / "sub/loop");
  fs::create_directories(p.config / "extensions");
  // The extension folder is also a link to sub, so Foo.eti can be reached from both roots.
  fs::create_directory_symlink(p.entity / "sub", p.extensions);
  const MetadataCatalog catalog = p.catalog();
  ASSERT_EQ(catalog.entities.size(), 1u);
  EXPECT_EQ(catalog.entities[0].timestamp_columns, std::vector<std::string>{"CreateTime"});
}

TEST(MetadataCatalog, AFileBeyondTheReadersBoundsFailsTheCatalogNamingIt) {
  Project p;
  p.put(p.entity / "Small.eti", R"(<entity entity="Small"/>)");
  const fs::path big = p.entity / "Big.eti";
  // The blanks alone fill the allowed size, and the tags around them push the file over it. The
  // valid Small.eti does not save the catalog, because one oversized file fails the whole call.
  p.put(big, "<entity entity=\"Big\">" + std::string(xml_metadata::kMaxInputBytes, ' ') + "</entity>");
  EXPECT_EQ(inspect_metadata(p.root).error().text(),
            std::string(xml_metadata::kByteBoundMessage) + " (" + big.string() + ")");
  // The 200 nested elements and the entity around them make 201 levels. The file is small and well
  // formed, so depth is the one bound it breaks, and it replaces the oversized file at the same
  // path.
  std::string deep = "<entity entity=\"Deep\">";
  for (int i = 0; i < 200; ++i) deep += "<a>";
  for (int i = 0; i < 200; ++i) deep += "</a>";
  p.put(big, deep + "</entity>");
  EXPECT_EQ(inspect_metadata(p.root).error().text(),
            std::string(xml_metadata::kDepthBoundMessage) + " (" + big.string() + ")");
  // Text that isn't UTF-8 is an I/O error, not a skip.
  p.put(big, "<entity entity=\"\xff\"/>");
  // This differs from the unclosed element in an earlier test, which is skipped and leaves the
  // catalog intact.
  EXPECT_FALSE(inspect_metadata(p.root));
}

TEST(MetadataCatalog, BooleanAttributes) {
  // Case and surrounding blanks are ignored, including the Unicode space U+2003, but the rest must
  // match in full, so "yes!" is false. An absent attribute and an empty one both count as false.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, false}, {"", false},     {"true", true}, {" Yes ", true}, {"1", true},
      {"on", false},         {"TRUE", true},  {"0", false},   {"yes!", false}, {"\u2003true\u2003", true}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(is_true_xml_attr(value), expected) << (value ? *value : "(absent)");
  }
}

}  // namespace
