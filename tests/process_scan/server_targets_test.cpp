/*
 * Writes small IDE project trees into a temporary directory and checks which server targets are
 * read back from their run configurations. The fixture's helpers create the directories they need
 * and replace a file's whole text, so a test can call them again to change the project, and the
 * next `targets()` call sees the change. The tests without the fixture fill a target by hand or
 * pass argument lists, and check the URLs, keys and yes-or-no answers made from them.
 */
#include "process_scan/server_targets.hpp"

#include <fmt/format.h>

#include "logs/app_owned_log.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using testing::write_file;

// The default main class of `app()`, so configurations made without naming another one share it
// and show up as siblings in the main-class lists.
constexpr std::string_view kMain = "com.zedorizid.commons.jetty.GWServerJettyServerMain";

// Builds one configuration element for `workspace()` or `run_configuration_file()`. The arguments
// go into XML attributes unescaped, so they must not hold quotes, `&` or `<`. `type` is raw
// attribute text: passing "" leaves out both the type and the factory name.
std::string app(std::string_view name, std::string_view vm, std::string_view main = kMain,
                std::string_view type = R"(type="Application" factoryName="Application")") {
  return fmt::format(R"(<configuration name="{}" {}><option name="MAIN_CLASS_NAME" value="{}"/>)"
                     R"(<option name="VM_PARAMETERS" value="{}"/></configuration>)",
                     name, type, main, vm);
}

// A Zedorizid project tree whose Applications live in .idea.
class ServerTargets : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Declared after `dir`, which its initializer uses. The directory itself first comes into being
  // when `SetUp` calls `product()`.
  fs::path root = dir / "project";

  // A test that says nothing about the product therefore has PolicyCenter as its fallback for the
  // start page.
  void SetUp() override { product("PolicyCenter"); }
  // The name is written as it stands, outer spaces included, which the " Claim Policy " case below
  // depends on.
  void product(std::string_view name) {
    fs::create_directories(root / "modules/configuration");
    write_file(root / "modules/configuration/product.properties", fmt::format("product.name={}\n", name));
  }
  // `body` is any number of `app()` strings joined together. Calling this again drops the
  // applications of the earlier call.
  void workspace(std::string_view body) {
    fs::create_directories(root / ".idea");
    write_file(root / ".idea/workspace.xml",
               fmt::format(R"(<project version="4"><component name="RunManager">{}</component></project>)", body));
  }
  // The second place where configurations can be stored. `file` is a bare file name, and the same
  // application may also stand in the workspace.
  void run_configuration_file(std::string_view file, std::string_view configuration) {
    fs::create_directories(root / ".idea/runConfigurations");
    write_file(root / ".idea/runConfigurations" / file,
               fmt::format(R"(<component name="ProjectRunConfigurationManager">{}</component>)", configuration));
  }
  // Without an application the whole project is listed; with one, the result is narrowed to that
  // name.
  std::vector<ServerRuntimeTarget> targets(std::optional<std::string_view> application = std::nullopt) {
    return server_runtime_targets_for_project(root, application);
  }
};

TEST_F(ServerTargets, OneTargetPerApplicationWithItsFacts) {
  // Two of these five survive. "Unit Tests" has another type, "No Port" lacks `gw.port`, and the
  // main class of "Blank Main" is just spaces. "Untyped" stays, with the spaces around its main
  // class removed.
  workspace(app("Server", "-Xmx2g -Dgw.port=8080 -Dgw.pc.env=dev") +
            app("Unit Tests", "-Dgw.port=8080", "org.junit.Runner", R"(type="JUnit" factoryName="JUnit")") +
            app("No Port", "-Xmx1g") + app("Blank Main", "-Dgw.port=8080", "  ") +
            app("Untyped", "-Dgw.port=8280", "  com.example.Main ", ""));
  const auto all = targets();
  // This must stop the test on failure, because the lines below index both entries.
  ASSERT_EQ(all.size(), 2u);
  const ServerRuntimeTarget& server = all[0];
  EXPECT_EQ(server.application_name, "Server");
  EXPECT_EQ(server.main_class, kMain);
  EXPECT_EQ(server.configured_port, "8080");
  // The key is the property name without `-D`, and the value is what follows the equals sign.
  EXPECT_EQ(server.environment_key, "gw.pc.env");
  EXPECT_EQ(server.environment_value, "dev");
  EXPECT_EQ(server.environment_application_names, Names{"Server"});
  EXPECT_EQ(server.start_page_path, "pc/PolicyCenter.do");
  EXPECT_EQ(server.project_root, root);
  // An application that clashes with no other gets an empty list here, whereas its environment
  // group above names the application itself.
  EXPECT_TRUE(server.ambiguous_application_names.empty());
  // Neither type nor factory name: an Application because it has a main class.
  EXPECT_EQ(all[1].application_name, "Untyped");
  EXPECT_EQ(all[1].main_class, "com.example.Main");
  EXPECT_EQ(all[1].configured_port, "8280");
  // With no environment property there is no key, and the application belongs to no environment
  // group, not even one of its own.
  EXPECT_FALSE(all[1].environment_key);
  EXPECT_TRUE(all[1].environment_application_names.empty());

  EXPECT_TRUE(has_configured_server_runtime_target(root, "Server"));
  EXPECT_FALSE(has_configured_server_runtime_target(root, "Unit Tests"));
  // This lookup takes the name exactly as given. The filter of `targets()` differs: it trims, so "
  // Server " finds "Server" in the next test.
  EXPECT_FALSE(has_configured_server_runtime_target(root, " Server"));
}

TEST_F(ServerTargets, SiblingsSharingMainClassOrPortAreListed) {
  workspace(app("Server", "-Dgw.port=8080") + app("Server Local", "-Dgw.port=8080"));
  // Stored again in a run-configuration file of the same group: counted once.
  run_configuration_file("Server.xml", app("Server", "-Dgw.port=8080"));
  auto all = targets();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& target : all) {
    // The list includes the target itself, so both targets carry the same two names.
    EXPECT_EQ(target.ambiguous_application_names, (Names{"Server", "Server Local"})) << target.application_name;
    EXPECT_EQ(target.main_class_application_names, (Names{"Server", "Server Local"}));
  }
  // Asking for one keeps only it, its lists still name the other.
  const auto server = targets("  Server ");
  ASSERT_EQ(server.size(), 1u);
  EXPECT_EQ(server[0].application_name, "Server");
  EXPECT_EQ(server[0].ambiguous_application_names, (Names{"Server", "Server Local"}));
  EXPECT_TRUE(targets("server").empty());  // names are compared exactly

  // With ports 8080 and 8180 the two can be told apart, so the ambiguity ends, but they still
  // share a main class and stay in each other's main-class list.
  workspace(app("Server", "-Dgw.port=8080") + app("Server Local", "-Dgw.port=8180"));
  // The stored copy of "Server" goes too, leaving the workspace as the one source for the second
  // read.
  fs::remove_all(root / ".idea/runConfigurations");
  all = targets();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].ambiguous_application_names.empty());
  EXPECT_EQ(all[0].main_class_application_names, (Names{"Server", "Server Local"}));
}

TEST_F(ServerTargets, EnvironmentGroupsAndProcessMatch) {
  // All three share main class and port, so they form one ambiguous group that the environment
  // value then splits. Grouping ignores case: "dev" and "DEV" fall together, "test" stands alone.
  workspace(app("Dev", "-Dgw.port=8080 -Dgw.pc.env=dev") + app("Dev Too", "-Dgw.port=8080 -Dgw.pc.env=DEV") +
            app("Test", "-Dgw.port=8080 -Dgw.pc.env=test"));
  const auto all = targets();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].environment_application_names, (Names{"Dev", "Dev Too"}));
  EXPECT_EQ(all[2].environment_application_names, Names{"Test"});
  EXPECT_EQ(all[2].ambiguous_application_names, (Names{"Dev", "Dev Too", "Test"}));

  // Matching against a process is stricter than grouping: key and value must both agree, case
  // included. "DEV" therefore fails for a target with "dev", though the two count as one group
  // above.
  EXPECT_TRUE(target_exact_environment_matches_process("java -Dgw.pc.env=dev -Dgw.port=8080 Main", all[0]));
  EXPECT_FALSE(target_exact_environment_matches_process("java -Dgw.pc.env=DEV Main", all[0]));
  EXPECT_FALSE(target_exact_environment_matches_process("java -Dgw.cc.env=dev Main", all[0]));
  EXPECT_FALSE(target_exact_environment_matches_process("java Main", all[0]));
  // The copy keeps its key but loses its value. With nothing to compare, the answer is no, even
  // for a process that sets the key.
  ServerRuntimeTarget without = all[0];
  without.environment_value.reset();
  EXPECT_FALSE(target_exact_environment_matches_process("java -Dgw.pc.env=dev Main", without));
}

TEST_F(ServerTargets, StartPageFromEnvironmentKeyElseProductName) {
  // The product is PolicyCenter throughout. `gw.cc.env` overrules it and gives the ClaimCenter
  // page; `gw.xx.env` names no known product and falls back to it, as does having no environment
  // at all.
  workspace(app("Claims", "-Dgw.port=8080 -Dgw.cc.env=dev") + app("Other", "-Dgw.port=8080 -Dgw.xx.env=dev") +
            app("Plain", "-Dgw.port=8080"));
  auto all = targets();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].start_page_path, "cc/ClaimCenter.do");
  EXPECT_EQ(all[1].start_page_path, "pc/PolicyCenter.do");
  EXPECT_EQ(all[2].start_page_path, "pc/PolicyCenter.do");

  struct Case {
    std::string_view product;
    std::optional<std::string> page;
  };
  // The product name need not be exact: " Claim Policy " holds two product words and resolves to
  // ClaimCenter. AddressBook and ContactManager share one page, and an unknown name gives none.
  const Case cases[] = {{"BillingCenter", "bc/BillingCenter.do"},
                        {" Claim Policy ", "cc/ClaimCenter.do"},
                        {"AddressBook", "ab/ContactManager.do"},
                        {"ContactManager", "ab/ContactManager.do"},
                        {"Something", std::nullopt}};
  for (const Case& c : cases) {
    // Has to come before `targets()`, which reads the properties file anew. "Plain" has no
    // environment key, so the product name alone decides its page.
    product(c.product);
    EXPECT_EQ(targets("Plain").at(0).start_page_path, c.page) << c.product;
  }
  // Without the file the fallback is gone: "Plain" loses its page, while "Claims" still gets one
  // from its key.
  fs::remove(root / "modules/configuration/product.properties");
  EXPECT_EQ(targets("Plain").at(0).start_page_path, std::nullopt);
  EXPECT_EQ(targets("Claims").at(0).start_page_path, "cc/ClaimCenter.do");
}

TEST_F(ServerTargets, UnreadableRunConfigurationsGiveNoTargets) {
  // So far the project has its product file but no `.idea` directory.
  EXPECT_TRUE(targets().empty());
  fs::create_directories(root / ".idea");
  // Both elements are left open, so this is not well-formed XML. The result is an empty list, not
  // an exception.
  write_file(root / ".idea/workspace.xml", "<project><component name=\"RunManager\">");
  EXPECT_TRUE(targets().empty());
  EXPECT_FALSE(has_configured_server_runtime_target(root, "Server"));
}

TEST(ConfiguredServerUrl, PortAndStartPage) {
  ServerRuntimeTarget target;
  // The leading slash must not be doubled in the URL.
  target.start_page_path = "/pc/PolicyCenter.do";
  EXPECT_EQ(configured_server_url(target, "8080"), "http://127.0.0.1:8080/pc/PolicyCenter.do");
  // Surrounding spaces and one plus sign are accepted, and the URL carries the bare number.
  EXPECT_EQ(configured_server_url(target, " +8080 "), "http://127.0.0.1:8080/pc/PolicyCenter.do");
  // These fail for different reasons: 99999 is above 65535, "+" and "-" have no digits, "80a0" has
  // a letter, "" is empty and "-1" is negative.
  for (const std::string_view bad : {"99999", "+", "-", "80a0", "", "-1"}) {
    EXPECT_EQ(configured_server_url(target, bad), std::nullopt) << bad;
  }
  // A blank page counts as no page, so the URL ends at the root slash.
  target.start_page_path = "  ";
  EXPECT_EQ(configured_server_url(target, "8080"), "http://127.0.0.1:8080/");
  target.start_page_path.reset();
  EXPECT_EQ(configured_server_url(target, "8080"), "http://127.0.0.1:8080/");
}

TEST(RuntimeTargetKeys, CanonicalRootLowerCasedClassAndParts) {
  testing::TempDir dir;
  fs::create_directories(dir / "real");
  // Two paths to one directory: a target that names the link must get the same key as one that
  // names the real path.
  fs::create_directory_symlink(dir / "real", dir / "link");
  ServerRuntimeTarget target;
  target.main_class = "Com.Example.Main";
  target.configured_port = "8080";
  target.environment_key = "gw.PC.env";
  target.project_root = dir / "link/";
  // The temporary directory may itself lie behind a link, so the expected path is made canonical
  // as well.
  const std::string root = fs::canonical(dir / "real").string();
  using namespace std::string_literals;
  // The parts are separated by NUL characters. The `s` suffix keeps them: as a plain literal, the
  // text would end at its first NUL.
  EXPECT_EQ(runtime_target_identity_key(target), root + "\0com.example.main\0"s + "8080");
  EXPECT_EQ(runtime_target_main_class_key(target), root + "\0com.example.main"s);
  // The target has a key but no value, so the string ends with a separator and an empty last part.
  // The environment key is lower-cased like the class.
  EXPECT_EQ(runtime_target_main_class_environment_key(target), root + "\0com.example.main\0gw.pc.env\0"s);
  target.project_root.reset();
  // A missing root leaves its part empty but keeps the separator, so the key starts with NUL.
  EXPECT_EQ(runtime_target_main_class_key(target), "\0com.example.main"s);
}

TEST(UniqueApplicationNames, SortedByBytesWithoutRepeats) {
  // In byte order capitals come before small letters, hence "Server" before "a".
  EXPECT_EQ(unique_application_names({"b", "B", "a", "b", "Server"}), (Names{"B", "Server", "a", "b"}));
}

TEST(ExactAppOwnedDirectLaunch, NeedsOneTrueMarkerAndThisProjectsLaunchLog) {
  const fs::path root = "/work/project";
  const std::string launch = "0123456789abcdef0123456789abcdef";
  // The path depends on the application as well as the launch id, which is why the "Other" case
  // below is refused with the same id.
  const std::string log = logs::app_owned_server_log_file_for_launch(root, "Server", launch).string();
  const std::string id = "-Dvelmora.launch.id=" + launch;
  const std::string file = "-Dvelmora.launch.output.file=" + log;
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> expected;  // none: fails
  };
  // A marker that is missing, bare or not exactly "true" gives false, as does a missing or foreign
  // log. A repeated marker or id is an error, even when both copies agree.
  const Case cases[] = {
      {{"java", "-Dvelmora.launch.direct=true", id, file}, true},
      {{"java", id, file}, false},
      {{"java", "-Dvelmora.launch.direct=TRUE", id, file}, false},
      {{"java", "-Dvelmora.launch.direct", id, file}, false},
      {{"java", "-Dvelmora.launch.direct=true", id}, false},
      {{"java", "-Dvelmora.launch.direct=true", id,
        "-Dvelmora.launch.output.file=" + logs::app_owned_server_log_file_for_launch(root, "Other", launch).string()},
       false},
      {{"java", "-Dvelmora.launch.direct=true", "-Dvelmora.launch.direct=true", id, file}, std::nullopt},
      {{"java", "-Dvelmora.launch.direct=true", id, id, file}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = exact_app_owned_direct_launch_identifies_project(root, "Server", c.args);
    if (c.expected) {
      // The result is true for any successful call, whatever the answer inside it, so success is
      // checked before `*got` is read.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.expected) << ::testing::PrintToString(c.args);
    } else {
      EXPECT_FALSE(got) << ::testing::PrintToString(c.args);
    }
  }
  // No id or log is given here, so the two markers alone are enough to cause the error.
  const auto repeated = exact_app_owned_direct_launch_identifies_project(
      root, "Server", {"java", "-Dvelmora.launch.direct=true", "-Dvelmora.launch.direct=false"});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().text(), "exact shutdown capability rejected ambiguous app-owned direct launch marker");
}

}  // namespace
}  // namespace velmora::process_scan
