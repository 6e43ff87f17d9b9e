/*
 * Follows automatic provisioning from the switch and the naming rules, through the Adoptium and
 * JetBrains metadata, to a full install and the Java lookup of a server start. The first tests
 * call the pure helpers; the fixture tests serve archives and metadata from FakeServices and pass
 * services.options(ca) to the code under test. HOME decides where runtimes are installed, so the
 * fixture points it at a temporary directory before any install. Reuse is shown by comparing the
 * request log before and after a second call.
 */
#include "ide_runtime/portable_automatic.hpp"

#include <gtest/gtest.h>

#include "ide_runtime/portable_candidates.hpp"
#include "ide_runtime/portable_fixture.hpp"
#include "ide_runtime/portable_state.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"
#include "project/zedorizid_project.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;
using namespace velmora::testing::portable;

TEST(PortableAutomatic, TheSwitchIsOnUnlessTurnedOff) {
  // The value is trimmed and compared without regard to case, but it has to be one of the known
  // words as a whole: "offf" and "disabled" leave the feature on.
  for (const char* off : {" OFF ", "False", "0", "no"}) {
    ScopedEnv env("VELMORA_AUTO_PORTABLE_RUNTIME", off);
    EXPECT_FALSE(auto_portable_runtime_provisioning_allowed()) << off;
  }
  // The cast gives the list one element type, const char*. The null pointer stands for an unset
  // variable, which is why the message below tests it before printing.
  for (const char* on : {"offf", "disabled", "", "1", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("VELMORA_AUTO_PORTABLE_RUNTIME", on);
    EXPECT_TRUE(auto_portable_runtime_provisioning_allowed()) << (on ? on : "unset");
  }
}

TEST(PortableAutomatic, NamesFollowTheHost) {
  // The second argument asks for a JetBrains runtime with JCEF. The ids use the machine name
  // x86_64, while the Adoptium query and the archive names use x64 for the same machine.
  EXPECT_EQ(automatic_portable_runtime_id(21, false), "temurin-21-x86_64");
  EXPECT_EQ(automatic_portable_runtime_id(17, true), "jetbrains-jbr-jcef-17-x86_64");
  EXPECT_EQ(automatic_portable_runtime_name(21, false), "Portable JDK 21");
  EXPECT_EQ(portable_runtime_progress_name_for_requirement(17, true), "JetBrains JBR 17");
  EXPECT_EQ(adoptium_assets_query_url(21),
            "https://api.adoptium.net/v3/assets/feature_releases/21/ga?architecture=x64&heap_size=normal&image_type=jdk"
            "&jvm_impl=hotspot&os=linux&vendor=eclipse&page_size=1");
  // Version and build come from a fixed table keyed by Java version. For 21 they are 21.0.11 and
  // 1163.116, which the archive name joins as "21.0.11-linux-x64-b1163.116". Java 11 has no entry
  // and must give an error rather than a nearby release.
  const auto [version, build] = select_jetbrains_jbr_release(21).value();
  EXPECT_EQ(jetbrains_jbr_archive_name(version, build, "x64"), "jbr_jcef-21.0.11-linux-x64-b1163.116.tar.gz");
  EXPECT_EQ(select_jetbrains_jbr_release(17).value(), (std::pair<std::string, std::string>{"17.0.12", "1207.37"}));
  EXPECT_EQ(select_jetbrains_jbr_release(25).value(), (std::pair<std::string, std::string>{"25.0.3", "508.4"}));
  EXPECT_EQ(automatic_jetbrains_jbr_artifact(11).error().text(),
            "no automatic JetBrains Runtime artifact is allowlisted for Java 11");
  // Without HOME there is no automatic install directory, so no planted tree is ever taken.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_FALSE(portable_auto_runtime_install_dir(21, false));
  EXPECT_FALSE(portable_auto_runtime_candidate(21, false));
}

TEST(PortableAutomatic, AdoptiumResponsesAndChecksumFiles) {
  const std::string digest(64, 'c');
  // Builds one package object as the service returns it; the link is the part that varies between
  // the cases.
  auto package = [&](const std::string& link) {
    return R"({"package":{"link":")" + link + R"(","checksum":")" + digest + R"(","size":12}})";
  };
  // Parses a body and asks its first asset for a package. TRY returns a parse error to the caller
  // at once, so front() is reached only after a successful parse.
  auto first = [](const std::string& body) -> Result<AdoptiumPackage> {
    auto assets = TRY(read_adoptium_assets(body));
    return std::move(assets.front()).into_preferred_package();
  };
  // A single `binary` is taken whatever its extension, so even a .zip link passes at this point.
  EXPECT_EQ(first("[{\"binary\":" + package("https://github.com/a.zip") + "}]")->link, "https://github.com/a.zip");
  // In a `binaries` list the tar.gz is preferred over an earlier zip, and the extension is matched
  // without regard to case.
  EXPECT_EQ(first("[{\"binaries\":[" + package("https://github.com/a.zip") + "," + package("https://github.com/b.TAR.GZ") +
                  "]}]")
                ->link,
            "https://github.com/b.TAR.GZ");
  // The choice stays within one asset: the tar.gz in the second asset does not help the first,
  // which holds just a zip.
  EXPECT_EQ(first("[{\"binaries\":[" + package("https://github.com/a.zip") + "]},{\"binaries\":[" +
                  package("https://github.com/b.tar.gz") + "]}]")
                .error()
                .text(),
            "Adoptium response did not contain a portable tar.gz JDK package");
  EXPECT_NE(first(R"([{"binary":{"package":{"checksum":"x"}}}])").error().text().find("missing field `link`"),
            std::string::npos);
  // A body that names a field twice is refused, and the error has the Http kind, as for a bad
  // response.
  EXPECT_TRUE(first(R"([{"binaries":[],"binaries":[]}])").error().is<VelmoraError::Http>());

  const std::string sha(128, 'D');
  const std::string name = "jbr_jcef-21.0.11-linux-x64-b1163.116.tar.gz";
  // A digest alone is enough and is returned in lower case. When a file name follows, it must
  // equal the expected one.
  EXPECT_EQ(parse_jetbrains_checksum(sha, name).value(), std::string(128, 'd'));
  EXPECT_TRUE(parse_jetbrains_checksum(sha + "  " + name + "\n", name));
  // The "*" that some checksum tools put before a name is treated as part of the name, so this
  // line does not match.
  EXPECT_EQ(parse_jetbrains_checksum(sha + " *" + name, name).error().text(),
            "JetBrains Runtime checksum file references `*" + name + "` not `" + name + "`");
  EXPECT_EQ(parse_jetbrains_checksum("", name).error().text(), "runtime artifact sha512 must be 128 hex characters");
}

// Members are built in the order written: services needs ca, and env needs the path of home. They
// are destroyed in reverse, so HOME is restored before its directory is removed.
class PortableAutomaticInstall : public ::testing::Test {
 protected:
  TestCa ca;
  FakeServices services{ca};
  TempDir home;
  ScopedEnv env{"HOME", home.path().c_str()};
};

TEST_F(PortableAutomaticInstall, ATemurinRuntimeIsInstalledOnceAndThenReused) {
  // The asset list carries the digest and size of these very bytes, so the archive must be built
  // before the JSON.
  const std::string archive = make_archive(jdk_entries());
  write_file(services.dir / "jdk.tar.gz", archive);
  write_file(services.dir / "assets.json",
             R"([{"binaries":[{"package":{"link":"https://github.com/temurin21.tar.gz","checksum":")" +
                 digest::sha256_hex(archive) + R"(","size":)" + std::to_string(archive.size()) + "}}]}]");
  // Routes are given by path alone; the query string that the client adds is visible in the
  // request log, where the checks below look for os and architecture.
  services.serve("/v3/assets/feature_releases/21/ga 200 body=" + (services.dir / "assets.json").string() +
                 "\n/temurin21.tar.gz 200 body=" + (services.dir / "jdk.tar.gz").string() + "\n");
  auto outcome = ensure_portable_jdk_with_mode({21, false}, services.options(ca));
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->provisioned);
  EXPECT_EQ(outcome->download_url, "https://github.com/temurin21.tar.gz");
  EXPECT_EQ(outcome->candidate.name, "Portable JDK 21");
  EXPECT_EQ(outcome->candidate.portable_install_id, "temurin-21-x86_64");
  EXPECT_NE(services.requests().find("os=linux"), std::string::npos) << services.requests();
  EXPECT_NE(services.requests().find("architecture=x64"), std::string::npos);

  // Three traces are recorded before the second call: the request log, the write time of the
  // status file and, further down, the error stream. Reuse must leave the first two unchanged and
  // print nothing, even with progress output switched on.
  const std::string before = services.requests();
  const auto status_file = *default_portable_toolchain_state_dir() / "temurin-21-x86_64/status.json";
  const auto stamp = fs::last_write_time(status_file);
  ScopedEnv progress("VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON", "1");
  StderrCapture captured;
  auto again = ensure_portable_jdk_with_mode({21, false}, services.options(ca));
  EXPECT_EQ(captured.finish(), "");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->provisioned);
  EXPECT_EQ(services.requests(), before);
  EXPECT_EQ(fs::last_write_time(status_file), stamp);
}

TEST_F(PortableAutomaticInstall, PreparationFailuresAreReportedAfterThePlannedLine) {
  // An empty array is a valid response that holds no asset, so the failure comes from the
  // preparation step and not from the transfer.
  services.serve("/v3/assets/feature_releases/21/ga 200 text=[]\n");
  ScopedEnv progress("VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON", "1");
  StderrCapture captured;
  auto empty = ensure_portable_jdk_with_mode({21, false}, services.options(ca));
  // Java 11 has no JetBrains release in the table, yet the planned line must already name
  // "JetBrains JBR 11": progress starts before the artifact is looked up.
  auto jbr = ensure_portable_jdk_with_mode({11, true}, services.options(ca));
  // The capture ends before the first check, so one text holds the lines of both failed calls.
  const std::string lines = captured.finish();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "no Adoptium JDK 21 asset was found for linux/x64");
  ASSERT_FALSE(jbr);
  EXPECT_EQ(jbr.error().text(), "no automatic JetBrains Runtime artifact is allowlisted for Java 11");
  EXPECT_NE(lines.find(R"("phase":"planned","message":"Preparing runtime download","runtime_name":"JetBrains JBR 11")"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"("phase":"failed","message":"Runtime download preparation failed")"), std::string::npos);
  // A redirect of the Adoptium query is held to the download rules.
  services.serve("/v3/assets/feature_releases/21/ga 302 location=https://evil.example/assets\n");
  EXPECT_EQ(fetch_adoptium_asset(21, services.options(ca)).error().text(),
            "runtime artifact host `evil.example` is not allowlisted");
}

TEST_F(PortableAutomaticInstall, AJetbrainsRuntimeIsVerifiedAgainstItsChecksumFile) {
  std::vector<Entry> entries = jdk_entries("jbr");
  const std::string archive = make_archive(entries);
  const std::string name = "jbr_jcef-21.0.11-linux-x64-b1163.116.tar.gz";
  write_file(services.dir / "jbr.tar.gz", archive);
  // Digest, two spaces and file name form the line that parse_jetbrains_checksum accepts with a
  // name. The digest is computed from the served archive, so a match means that the download was
  // compared with this file.
  write_file(services.dir / "jbr.checksum", digest::sha512_hex(archive) + "  " + name + "\n");
  services.serve("/intellij-jbr/" + name + " 200 body=" + (services.dir / "jbr.tar.gz").string() + "\n/intellij-jbr/" +
                 name + ".checksum 200 body=" + (services.dir / "jbr.checksum").string() + "\n");
  auto outcome = ensure_portable_jdk_with_mode({21, true}, services.options(ca));
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->candidate.kind, RuntimeCandidateKind::Jbr);
  EXPECT_EQ(outcome->candidate.version, "21.0.11");
  EXPECT_EQ(outcome->sha512, digest::sha512_hex(archive));
  // The early check never accepts the JBR version, so the install command finds it.
  auto again = ensure_portable_jdk_with_mode({21, true}, services.options(ca));
  ASSERT_TRUE(again) << again.error().text();
  // True on the second call as well, unlike the Temurin case above; callers cannot read it as
  // proof of a new download.
  EXPECT_TRUE(again->provisioned);
}

TEST_F(PortableAutomaticInstall, TheStartChainProvisionsTheMissingJavaOnce) {
  const std::string archive = make_archive(jdk_entries());
  write_file(services.dir / "jdk.tar.gz", archive);
  // This response uses the single `binary` form and gives no size, so both must be enough for an
  // install.
  write_file(services.dir / "assets.json",
             R"([{"binary":{"package":{"link":"https://github.com/temurin21.tar.gz","checksum":")" +
                 digest::sha256_hex(archive) + R"("}}}])");
  services.serve("/v3/assets/feature_releases/21/ga 200 body=" + (services.dir / "assets.json").string() +
                 "\n/temurin21.tar.gz 200 body=" + (services.dir / "jdk.tar.gz").string() + "\n");
  TempDir project;
  write_file_creating_parents(project / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  // The configuration names its Java as "temurin-21". Nothing defines that name, so the version 21
  // has to be taken from the name itself.
  write_file_creating_parents(project / ".idea/workspace.xml",
                              R"(<project version="4"><component name="RunManager">)"
                              R"(<configuration name="Server" type="Application" factoryName="Application">)"
                              R"(<option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/>)"
                              R"(<option name="ALTERNATIVE_JRE_PATH" value="temurin-21"/>)"
                              R"(</configuration></component></project>)");
  const auto application =
      project::ZedorizidProject(project.path()).find_run_configuration_by_type_and_name("Application", "Server");
  ASSERT_TRUE(application) << application.error().text();
  {
    // The inner block limits the override: the variable is restored at its end, and the call after
    // it runs with provisioning allowed again.
    ScopedEnv off("VELMORA_AUTO_PORTABLE_RUNTIME", "off");
    auto refused = ensure_intellij_java_runtime(project.path(), &*application, services.options(ca));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "automatic portable Java 21 provisioning is disabled by local runtime policy");
  }
  auto runtime = ensure_intellij_java_runtime(project.path(), &*application, services.options(ca));
  ASSERT_TRUE(runtime) << runtime.error().text();
  EXPECT_EQ(runtime->source, IntellijJavaRuntimeSource::portable_auto_installed);
  EXPECT_EQ(runtime->requested_name, "Java 21");
  // The Java home must be the automatic install directory itself, the place where a later lookup
  // searches.
  EXPECT_EQ(runtime->java_home, *portable_auto_runtime_install_dir(21, false));
  // A second start must find the installed runtime and return the same home without a further
  // request.
  const std::string before = services.requests();
  auto again = ensure_intellij_java_runtime(project.path(), &*application, services.options(ca));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->java_home, runtime->java_home);
  EXPECT_EQ(services.requests(), before);
}

}  // namespace
}  // namespace velmora::ide_runtime
