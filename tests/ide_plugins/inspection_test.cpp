/*
 * Checks inspect(), which reads an application bundle, a home directory and a project and returns
 * a snapshot of plug-ins together with the product context and the disabled list. The fixture lays
 * out a minimal bundle in a temporary directory; a test adds or overwrites files and calls run(),
 * which inspects the disk afresh, so the order of writes and calls within a test matters. Error
 * cases compare the whole message text. The last test needs no disk and pins the JSON form of a
 * snapshot, key order included.
 */
#include "ide_plugins/inspection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"
#include "ide_plugins/plugin_fixtures.hpp"
#include "json/parse.hpp"

namespace velmora::ide_plugins {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;
using testing::plugins::descriptor;
using testing::plugins::plugin_xml;
using testing::plugins::product_info;
using testing::plugins::put;
using testing::plugins::put_bundle;
using testing::plugins::put_jar;

// app_ is initialised from dir_, so dir_ has to stay declared before it.
class PluginInspection : public ::testing::Test {
 protected:
  // No profile directory is made here. It first appears when a test puts a file below config(),
  // since put creates the parent directories.
  PluginInspection() {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "project");
    put_bundle(app_, product_info());
  }
  // The last component has to equal the default selector of product_info(), "Studio2024.1". Once a
  // test writes another dataDirectoryName, inspection looks at a different profile and config() no
  // longer points to it.
  std::filesystem::path config() const { return dir_ / "home/Library/Application Support/JetBrains/Studio2024.1"; }
  IdePluginInspectRequest request() const { return {app_, dir_ / "project", dir_ / "home"}; }
  Result<Inspection> run() const { return inspect(request()); }
  // The result is dereferenced without a check, so this is for trees whose inspection is known to
  // succeed. The ids keep the snapshot's order.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    const auto inspection = run();
    for (const auto& plugin : inspection->snapshot.plugins) out.push_back(plugin.id);
    return out;
  }

  TempDir dir_;
  std::filesystem::path app_ = dir_ / "Zedorizid Studio.app";
};

TEST_F(PluginInspection, SnapshotOfBundleAndProfile) {
  // The module value gives com.java a second name that other descriptors can depend on. Kotlin's
  // dependency on com.modules.java therefore appears in the snapshot as com.java.
  put(app_ / "Contents/plugins/java/META-INF/plugin.xml",
      plugin_xml("com.java", "java", "<module value=\"com.modules.java\"/>"));
  // org.absent belongs to no plug-in here. It must stay in the list of required ids as written,
  // not vanish, and it causes no warning.
  put(app_ / "Contents/plugins/kotlin/plugin.xml",
      plugin_xml("org.kotlin", "Kotlin", "<depends>com.modules.java</depends><depends>org.absent</depends>"));
  // This name and the next differ only in case, so the id breaks the tie: a.alpha comes before
  // b.alpha although it is written later.
  put(app_ / "Contents/plugins/alpha/plugin.xml", plugin_xml("b.alpha", "Alpha"));
  put(app_ / "Contents/plugins/alpha2/plugin.xml", plugin_xml("a.alpha", "alpha"));
  // The bytes are the UTF-8 form of an accented word starting with E. It sorts after "Zelf", so
  // the order does not follow a language's alphabet.
  put(app_ / "Contents/plugins/accent/plugin.xml", plugin_xml("accent", "\xc3\x89t\xc3\xa9"));
  // The plug-in depends on a module it declares itself. Resolving that would make it require
  // itself, so the dependency has to drop out.
  put(app_ / "Contents/plugins/self/plugin.xml",
      plugin_xml("self", "Zelf", "<module value=\"m.own\"/><depends>m.own</depends>"));
  put_jar(config() / "plugins/user.jar", {{"META-INF/plugin.xml", plugin_xml("user.one", "User one")}});
  // One file covers a CRLF ending, an empty line, spaces around an id, a duplicate and a last line
  // without a newline. Three distinct ids remain.
  put(config() / "disabled_plugins.txt", "org.kotlin\r\n\n  user.one  \norg.kotlin\nnot.installed");

  const auto inspection = run();
  ASSERT_TRUE(inspection) << inspection.error().text();
  const auto& snapshot = inspection->snapshot;
  std::vector<std::string> order;
  for (const auto& plugin : snapshot.plugins) order.push_back(plugin.id);
  // The order is by name regardless of case: alpha, Alpha, java, Kotlin, User one, Zelf, then the
  // accented name. A plain byte comparison would put Kotlin ahead of java. The numeric indexes
  // below rely on this order.
  EXPECT_EQ(order,
            (std::vector<std::string>{"a.alpha", "b.alpha", "com.java", "org.kotlin", "user.one", "self", "accent"}));
  const auto& kotlin = snapshot.plugins[3];
  EXPECT_EQ(kotlin.required_plugin_ids, (std::vector<std::string>{"com.java", "org.absent"}));
  EXPECT_FALSE(kotlin.enabled);
  EXPECT_FALSE(snapshot.plugins[4].enabled);
  EXPECT_EQ(snapshot.plugins[4].source, PluginSource::User);
  EXPECT_TRUE(snapshot.plugins[5].required_plugin_ids.empty());
  EXPECT_TRUE(snapshot.plugins[0].enabled);
  // not.installed matches no plug-in but is kept, so the parsed list reflects the file and not the
  // catalog.
  EXPECT_EQ(inspection->disabled.disabled_ids, (std::set<std::string>{"not.installed", "org.kotlin", "user.one"}));

  EXPECT_EQ(snapshot.ide_name, "Zedorizid Studio");
  EXPECT_EQ(snapshot.ide_version, "2024.1");
  // The bundle path is reported in canonical form, with links resolved, while the profile paths
  // below are expected just as built from the given home directory.
  EXPECT_EQ(snapshot.ide_app_path, std::filesystem::canonical(app_).string());
  EXPECT_EQ(snapshot.config_directory, config().string());
  EXPECT_EQ(snapshot.disabled_plugins_path, (config() / "disabled_plugins.txt").string());
  EXPECT_TRUE(snapshot.warnings.empty());

  // The revision follows the profile's directories and the file's bytes, not the catalog.
  const auto revision = snapshot.revision;
  EXPECT_THAT(revision, ::testing::MatchesRegex("sha256:[0-9a-f]{64}"));
  // The same bytes are written again and a plug-in is added to the bundle. Neither a rewrite
  // without a change nor a larger catalog may alter the revision.
  put(config() / "disabled_plugins.txt", "org.kotlin\r\n\n  user.one  \norg.kotlin\nnot.installed");
  put(app_ / "Contents/plugins/new/plugin.xml", plugin_xml("new", "New"));
  EXPECT_EQ(run()->snapshot.revision, revision);
  // This still disables org.kotlin, but the bytes differ, and that alone must give a new revision.
  put(config() / "disabled_plugins.txt", "org.kotlin\n");
  EXPECT_NE(run()->snapshot.revision, revision);
}

TEST_F(PluginInspection, DisabledState) {
  const auto file = config() / "disabled_plugins.txt";
  auto absent = read_disabled_plugin_state(file);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->exists);
  // An absent file hashes as one zero byte. The string is built with a length because a "\0"
  // literal would convert to an empty string.
  EXPECT_EQ(absent->revision, "sha256:" + digest::sha256_hex(std::string(1, '\0')));
  const auto absent_revision = run()->snapshot.revision;
  put(file, "");
  // An existing empty file hashes as one byte of value 1. Absent and empty thus have different
  // revisions, though both disable nothing.
  EXPECT_EQ(read_disabled_plugin_state(file)->revision, "sha256:" + digest::sha256_hex("\x01"));
  EXPECT_NE(run()->snapshot.revision, absent_revision);

  std::filesystem::remove(file);
  std::filesystem::create_symlink(dir_ / "nothing", file);
  EXPECT_FALSE(read_disabled_plugin_state(file)->exists);  // a dangling link counts as absent
  // With a target that exists, the link is no longer absent but an error. Reading through it is
  // refused even though the target is a regular file.
  put(dir_ / "target", "x\n");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(dir_ / "target", file);
  EXPECT_EQ(run().error().text(), "disabled plugin settings are not a regular file: " + file.string());
  std::filesystem::remove(file);
  // The byte 0xff cannot occur in UTF-8, so the whole file is rejected; the bad line is not merely
  // skipped.
  put(file, "\xff\n");
  EXPECT_EQ(run().error().text(), "disabled plugin settings are not valid UTF-8: " + file.string());
}

TEST_F(PluginInspection, ProductContext) {
  const auto info = app_ / "Contents/Resources/product-info.json";
  // Rewrites product-info.json, inspects, and returns the name of the chosen configuration
  // directory, which is the selector. TRY passes a failure on to the caller, so the same helper
  // serves the success and the error cases.
  const auto selector_of = [&](const std::string& json) -> Result<std::string> {
    put(info, json);
    auto inspection = TRY(run());
    return inspection.context.config_directory.filename().string();
  };
  EXPECT_EQ(*selector_of(R"({"dataDirectoryName":"  Spaced  "})"), "Spaced");
  // The blank dataDirectoryName sends the search on to launch. There the 7 is no object, the 3 is
  // no string and the first argument has an empty value, so all three are passed over. " Chosen "
  // is the first usable value and is trimmed; "Late" comes too late to count.
  EXPECT_EQ(
      *selector_of(R"({"dataDirectoryName":" ","launch":[7,{"dataDirectoryName":3,"additionalJvmArguments":)"
                   R"(["-Didea.paths.selector=","-Didea.paths.selector= Chosen ","-Didea.paths.selector=Late"]}]})"),
      "Chosen");
  EXPECT_EQ(*selector_of(fmt::format(R"({{"dataDirectoryName":"{}"}})", std::string(160, 's'))), std::string(160, 's'));
  // 161 characters is one past the accepted 160. The other values would change the directory level
  // if joined to a path, so they must fail instead of being cleaned up.
  for (const auto& selector : {std::string(161, 's'), std::string(".."), std::string("."), std::string("a/b")}) {
    EXPECT_EQ(selector_of(fmt::format(R"({{"dataDirectoryName":"{}"}})", selector)).error().text(),
              "IDE data-directory selector is not a safe path component");
  }
  // Valid JSON without a selector has its own message, whereas the unfinished "{" below is a JSON
  // error.
  EXPECT_EQ(selector_of("{}").error().text(),
            fmt::format("{} does not declare a JetBrains data-directory selector", info.string()));
  EXPECT_TRUE(selector_of("{").error().is<VelmoraError::Json>());

  // No name: the bundle's name without its extension.
  put(info, R"({"dataDirectoryName":"S"})");
  EXPECT_EQ(run()->snapshot.ide_name, "Zedorizid Studio");
  EXPECT_EQ(run()->snapshot.ide_version, std::nullopt);

  // The size bound, at and past the limit.
  std::string padded = R"({"dataDirectoryName":"S"})";
  // 2'097'152 is 2 * 1024 * 1024. Spaces after a JSON value are legal, so the padding leaves the
  // meaning alone and size is the only thing that decides.
  padded.resize(2'097'152, ' ');
  put(info, padded);
  EXPECT_TRUE(run());
  padded.push_back(' ');
  put(info, padded);
  EXPECT_EQ(run().error().text(),
            fmt::format("product-info.json at {} is not a regular file within the 2097152-byte limit", info.string()));

  // A small valid file goes back first; otherwise the size error from above could hide the missing
  // bundle and home directory checked next.
  put(info, R"({"dataDirectoryName":"S"})");
  EXPECT_EQ(inspect({dir_ / "missing.app", dir_ / "project", dir_ / "home"}).error().text(),
            fmt::format("detected IDE application is unavailable at {}: No such file or directory (os error 2)",
                        (dir_ / "missing.app").string()));
  EXPECT_EQ(inspect({app_, dir_ / "project", dir_ / "nohome"}).error().text(),
            "home directory is unavailable: " + (dir_ / "nohome").string());
}

TEST_F(PluginInspection, EssentialPlugins) {
  // The extra text starts with a comma because product_info() splices it in after
  // dataDirectoryName. " com.essential " is trimmed, while 5 and the empty string are ignored. Of
  // the three platform prefixes only Studio is usable: Bad.Dot contains a dot and the last is
  // blank.
  put(app_ / "Contents/Resources/product-info.json",
      product_info(
          "Studio2024.1",
          R"(,"essentialPlugins":[" com.essential ", 5, ""],"launch":[{"additionalJvmArguments":)"
          R"(["-Didea.platform.prefix=Studio","-Didea.platform.prefix=Bad.Dot","-Didea.platform.prefix=  "]}])"));
  // The Studio prefix selects idea/StudioApplicationInfo.xml. Its id with a line break inside is
  // dropped, but the one after it still counts. The other two entries are there to show that they
  // are not consulted.
  put_jar(app_ / "Contents/lib/app.jar",
          {{"idea/StudioApplicationInfo.xml",
            "<component><essential-plugin> com.info </essential-plugin><essential-plugin>bad\nid</essential-plugin>"
            "<essential-plugin>com.second</essential-plugin></component>"},
           {"idea/Bad.DotApplicationInfo.xml", "<essential-plugin>com.dotted</essential-plugin>"},
           {"idea/ApplicationInfo.xml", "<essential-plugin>com.unprefixed</essential-plugin>"}});
  for (const char* id : {"com.essential", "com.info", "com.second", "com.dotted", "com.unprefixed", "kept"}) {
    put(app_ / "Contents/plugins" / id / "plugin.xml", plugin_xml(id, id));
  }
  // A user copy of an essential plug-in must not bring the id back into the list.
  put(config() / "plugins/essential-copy/plugin.xml", plugin_xml("com.essential", "Copy"));
  const auto inspection = run();
  ASSERT_TRUE(inspection) << inspection.error().text();
  EXPECT_EQ(inspection->context.essential_plugin_ids,
            (std::set<std::string>{"com.essential", "com.info", "com.second"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"com.dotted", "com.unprefixed", "kept"}));

  // Without a readable app.jar only product-info.json counts.
  put(app_ / "Contents/lib/app.jar", "broken");
  EXPECT_EQ(run()->context.essential_plugin_ids, std::set<std::string>{"com.essential"});
}

TEST(PluginSnapshotJson, FormAndOrder) {
  IdePluginSnapshot snapshot;
  snapshot.ide_name = "IDE";
  snapshot.revision = "sha256:0";
  // ordered_json keeps insertion order, so comparing the dumped text fixes the order of keys too.
  // Unset optionals appear as null and are not left out.
  EXPECT_EQ(nlohmann::ordered_json(snapshot).dump(),
            R"({"schema_version":"ide_plugins.v1","ide_name":"IDE","ide_version":null,"ide_app_path":"",)"
            R"("config_directory":"","disabled_plugins_path":"","revision":"sha256:0","plugins":[],"warnings":[]})");
  IdePluginRecord record;
  record.id = "p";
  record.name = "P";
  record.source = PluginSource::User;
  // push_back stores a copy, so the changes made to record afterwards reach only the second
  // plug-in.
  snapshot.plugins.push_back(record);
  record.icon = IdePluginIcon{"image/png", "AA=="};
  record.source = PluginSource::Bundled;
  snapshot.plugins.push_back(record);
  const auto plugins = nlohmann::ordered_json(snapshot)["plugins"];
  EXPECT_EQ(plugins[0].dump(),
            R"({"id":"p","name":"P","version":null,"vendor":null,"description":null,"source":"user",)"
            R"("enabled":true,"required_plugin_ids":[],"icon":null})");
  EXPECT_EQ(plugins[1]["icon"].dump(), R"({"media_type":"image/png","data_base64":"AA=="})");
  EXPECT_EQ(plugins[1]["source"], "bundled");

  // A number, an object, a blank string and a missing key all count as no value; a usable string
  // comes back trimmed.
  const auto value = *json::parse(R"({"n":5,"o":{},"s":"   ","t":" x "})");
  for (const char* key : {"n", "o", "s", "missing"}) EXPECT_EQ(json_string(value, key), std::nullopt) << key;
  EXPECT_EQ(json_string(value, "t"), "x");
}

}  // namespace
}  // namespace velmora::ide_plugins
