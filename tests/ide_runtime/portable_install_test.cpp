/*
 * Runs downloads, installs, status queries and cancels end to end against the fake HTTPS server
 * and checks the returned result, the stored status and the folders on disk. A typical test builds
 * an archive in memory, writes it into the server's directory, sets the routes, derives an
 * artifact from the bytes and calls ensure_portable_runtime_candidate with request(). The archive
 * and its routes have to be in place before that call. Install root and state directory are shared
 * by the calls within a test, so later calls see what earlier ones left behind.
 */
#include "ide_runtime/portable_install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ide_runtime/portable_fixture.hpp"
#include "ide_runtime/portable_metadata.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;
using namespace velmora::testing::portable;

// GoogleTest builds a new fixture for each test, so no server, certificate or folder carries over
// from one test to the next. The CA is declared before the services because their server starts
// with its certificate.
class PortableInstall : public ::testing::Test {
 protected:
  TestCa ca;
  FakeServices services{ca};
  TempDir home;
  // This folder and the state folder are only named here, not created, which lets the dry run
  // prove that it writes nothing.
  fs::path install_root = home / "install";
  fs::path state_dir = home / "state";

  void serve_archive(const std::string& archive) {
    write_file(services.dir / "jdk.tar.gz", archive);
    // Two hops on two host names, both answered by the one fake. The redirect target carries a
    // query, which is accepted there although a starting URL may not have one.
    services.serve("/adoptium/jdk.tar.gz 302 location=https://release-assets.githubusercontent.com/asset?sig=1\n"
                   "/asset 200 body=" + (services.dir / "jdk.tar.gz").string() + "\n");
  }

  PortableRuntimeEnsureRequest request(const PortableRuntimeArtifact& artifact, bool dry_run = false) {
    PortableRuntimeEnsureRequest out;
    out.artifact_id = artifact.id;
    // The requested artifact is the sole choice, so the id lookup cannot land on another one.
    out.artifacts = {artifact};
    out.install_root = install_root;
    out.state_dir = state_dir;
    out.dry_run = dry_run;
    out.download = services.options(ca);
    return out;
  }

  PortableRuntimeInstallStatus status_of(const std::string& id) {
    auto status = portable_toolchain_status({id, state_dir});
    EXPECT_TRUE(status) << status.error().text();
    // On an error the expectation above has already recorded the failure, and a default status is
    // returned so that callers never dereference an empty result.
    return status ? *status : PortableRuntimeInstallStatus{};
  }

  bool staging_empty() {
    std::error_code ec;
    // A staging folder that was never made counts as empty. If it exists but cannot be read,
    // is_empty returns false and the test fails.
    return !fs::exists(install_root / ".staging") || fs::is_empty(install_root / ".staging", ec);
  }
};

TEST_F(PortableInstall, InstallsThroughARedirectAndThenFindsTheRuntimeInstalled) {
  const std::string archive = make_archive(jdk_entries());
  serve_archive(archive);
  const auto artifact = artifact_for(archive, "https://github.com/adoptium/jdk.tar.gz");

  // The dry run comes first, while neither folder exists, so the two checks below show that
  // planning alone creates nothing.
  auto dry = ensure_portable_runtime_candidate(request(artifact, true));
  ASSERT_TRUE(dry) << dry.error().text();
  // The artifact carries both digests, and the plan chooses the stronger one.
  EXPECT_EQ(dry->download_plan.checksum_kind, "sha512");
  // This is 700 * 1024 * 1024, the limit planned for an artifact that sets none itself.
  EXPECT_EQ(dry->download_plan.max_bytes, 734003200u);
  EXPECT_EQ(dry->status.phase, PortableRuntimeInstallPhase::planned);
  EXPECT_FALSE(fs::exists(state_dir));
  EXPECT_FALSE(fs::exists(install_root));

  // The spaces and the capital letter are deliberate: the switch has to work after trimming and
  // without regard to case.
  ScopedEnv progress("VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON", " Yes ");
  // Started after the dry run, so the captured lines belong to the real install alone.
  StderrCapture captured;
  auto installed = ensure_portable_runtime_candidate(request(artifact));
  const std::string lines = captured.finish();
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->status.phase, PortableRuntimeInstallPhase::installed);
  EXPECT_EQ(installed->status.message, "portable runtime installed");
  ASSERT_TRUE(installed->runtime_candidate);
  EXPECT_EQ(installed->runtime_candidate->home_path, (install_root / artifact.id).string());
  EXPECT_EQ(installed->runtime_candidate->source, "adoptium_temurin");
  EXPECT_TRUE(fs::exists(install_root / artifact.id / "bin/java"));
  EXPECT_TRUE(fs::exists(install_root / artifact.id / std::string(kPortableInstallMetadataFileName)));
  // The unpacked tree must end up under the artifact's id with nothing left in staging.
  EXPECT_TRUE(staging_empty());
  EXPECT_EQ(status_of(artifact.id).phase, PortableRuntimeInstallPhase::installed);
  EXPECT_NE(services.requests().find("/asset?sig=1 host=release-assets.githubusercontent.com"), std::string::npos)
      << services.requests();
  // The progress lines, in order.
  std::vector<std::string> phases;
  for (std::size_t at = 0; (at = lines.find("\"message\":\"", at)) != std::string::npos;) {
    // Eleven is the length of the searched text "message":" with its quotes, so the position now
    // stands on the first character of the message, which runs to the next quote.
    at += 11;
    const std::string message = lines.substr(at, lines.find('"', at) - at);
    // Consecutive repeats are folded, since one phase may report many times. A phase that came
    // back later would still appear twice and fail the comparison.
    if (phases.empty() || phases.back() != message) phases.push_back(message);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"Downloading runtime", "Verifying runtime download", "Unpacking runtime",
                                              "Finishing runtime installation", "Runtime is ready"}))
      << lines;

  // An unchanged request record proves that the second call reached its answer without contacting
  // the server.
  const std::string before = services.requests();
  auto again = ensure_portable_runtime_candidate(request(artifact));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->status.message, "portable runtime is already installed");
  EXPECT_EQ(services.requests(), before);

  // The stored status still says installed at this point, so a failed phase shows that the status
  // query looks at the files again and does not just repeat the record.
  fs::remove(install_root / artifact.id / "bin/java");
  const auto revalidated = status_of(artifact.id);
  EXPECT_EQ(revalidated.phase, PortableRuntimeInstallPhase::failed);
  EXPECT_EQ(revalidated.message, "installed portable runtime no longer passes filesystem revalidation");
}

// Modes that would let others write the installed runtime are narrowed: folders and executables
// 0755, other files 0644.
TEST_F(PortableInstall, TheInstalledRuntimeIsWritableByItsOwnerAlone) {
  const std::string top = "jdk-21.0.5+11";
  auto entries = jdk_entries(top);
  entries[2].mode = 0777;  // bin/java
  entries.push_back({top + "/lib/", Entry::directory, "", 0777});
  entries.push_back({top + "/lib/libjvm.so", Entry::file, "elf", 0777});
  entries.push_back({top + "/lib/tzdb.dat", Entry::file, "tz", 0666});
  // The set-user-ID bit has to go as well, not just the write bits of others.
  entries.push_back({top + "/lib/setuid-helper", Entry::file, "x", 04755});
  const std::string archive = make_archive(entries);
  serve_archive(archive);
  const auto artifact = artifact_for(archive, "https://github.com/adoptium/jdk.tar.gz");
  auto installed = ensure_portable_runtime_candidate(request(artifact));
  ASSERT_TRUE(installed) << installed.error().text();
  const fs::path home = install_root / artifact.id;
  const auto mode = [&](const std::string& relative) {
    // lstat looks at the entry itself and would not follow a link. The mask 07777 keeps the set-ID
    // and sticky bits, so a surviving 04755 would show up instead of passing as 0755.
    struct stat st{};
    EXPECT_EQ(::lstat((home / relative).c_str(), &st), 0) << relative;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("bin/java"), 0755u);
  EXPECT_EQ(mode("lib"), 0755u);
  // Started as 0777 and keeps its execute bits, while tzdb.dat below started as 0666 and gets
  // none. Whether a file was executable decides between 0755 and 0644.
  EXPECT_EQ(mode("lib/libjvm.so"), 0755u);
  EXPECT_EQ(mode("lib/tzdb.dat"), 0644u);
  EXPECT_EQ(mode("lib/setuid-helper"), 0755u);
  EXPECT_EQ(mode("release"), 0644u);
}

TEST_F(PortableInstall, RefusalsLeaveAFailedStatusAndNoInstallPath) {
  const std::string good = make_archive(jdk_entries());
  std::string tampered = good;
  // Flips one bit and leaves the length alone, so the digest is what must catch it.
  tampered[tampered.size() / 2] ^= 1;
  // Takes the entries by value, so each case gets its own JDK tree with a single bad entry after
  // the valid ones.
  auto with = [](std::vector<Entry> entries, Entry extra) {
    entries.push_back(std::move(extra));
    return entries;
  };
  struct Case {
    const char* name;
    std::string archive;
    std::string routes;  // extra routes; the archive itself is /asset
    std::string url;
    std::string expected;
    // True hashes the served bytes, so a bad archive passes the checksum and is refused while
    // being unpacked. False hashes the intact archive, so that the checksum itself fails.
    bool digest_of_served = true;
  };
  // The route names one fixed file, which the loop overwrites with the archive of each case before
  // the request.
  const std::string asset = "/asset 200 body=" + (services.dir / "a.tar.gz").string() + "\n";
  // The expected text is searched for within the error, so a part of the message is enough. The
  // parent case goes down one folder and up two, which ends one level above the staging root. In
  // the foreign host case the fake would answer for evil.example, so the refusal must come from
  // checking the redirect target.
  const std::vector<Case> cases = {
      {"tampered", tampered, asset, "https://github.com/asset", "downloaded runtime sha512 mismatch", false},
      {"symlink", make_archive(with(jdk_entries(), {"jdk-21.0.5+11/lib", Entry::symlink, "/etc"})), asset,
       "https://github.com/asset", "portable runtime archive contains a link entry"},
      {"hardlink", make_archive(with(jdk_entries(), {"jdk-21.0.5+11/j2", Entry::hardlink, "jdk-21.0.5+11/release"})),
       asset, "https://github.com/asset", "portable runtime archive contains a link entry"},
      {"fifo", make_archive(with(jdk_entries(), {"jdk-21.0.5+11/pipe", Entry::fifo})), asset,
       "https://github.com/asset", "portable runtime archive contains an unsupported entry type"},
      {"parent", make_archive(with(jdk_entries(), {"jdk-21.0.5+11/../../evil", Entry::file, "x"})), asset,
       "https://github.com/asset", "escapes the staging directory"},
      {"two homes", make_archive(with(jdk_entries(), {"other/bin/java", Entry::file, "#!/bin/sh\n", 0755})), asset,
       "https://github.com/asset", "multiple Java homes"},
      {"foreign host", good, "/go 302 location=https://evil.example/asset\n" + asset, "https://github.com/go",
       "runtime artifact host `evil.example` is not allowlisted"},
      {"plain http", good, "/go 302 location=http://github.com/asset\n" + asset, "https://github.com/go",
       "runtime artifact URL must use HTTPS"},
      {"no location", good, "/go 302\n", "https://github.com/go",
       "runtime artifact redirect did not include a Location header"},
      {"not found", good, "", "https://github.com/missing", "http error: HTTP status 404 Not Found"},
      {"server error", good, "/boom 500\n", "https://github.com/boom", "http error: HTTP status 500"},
  };
  // The cases share one artifact id and the same folders, so each one also shows that the failure
  // before it does not block a new attempt or leave anything in staging.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(services.dir / "a.tar.gz", c.archive);
    services.serve(c.routes);
    const auto artifact = artifact_for(c.digest_of_served ? c.archive : good, c.url);
    auto result = ensure_portable_runtime_candidate(request(artifact));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find(c.expected), std::string::npos) << result.error().text();
    const auto status = status_of(artifact.id);
    EXPECT_EQ(status.phase, PortableRuntimeInstallPhase::failed);
    // The stored error must be the same text the caller received, so a later status query explains
    // the failure just as well.
    EXPECT_EQ(status.error, result.error().text());
    EXPECT_FALSE(fs::exists(install_root / artifact.id));
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(PortableInstall, ByteLimitsHoldOnTheAnnouncedAndTheReceivedLength) {
  const std::string body(4096, 'x');
  write_file(services.dir / "big", body);
  auto options = services.options(ca);
  services.serve("/announced 200 body=" + (services.dir / "big").string() + "\n/unannounced 200 nolength body=" +
                 (services.dir / "big").string() + "\n");
  // One byte over the limit, refused on the announced length; the message names both sizes.
  auto announced = download_runtime_artifact("https://github.com/announced", 4095, std::nullopt, options);
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().text(), "runtime artifact is 4096 bytes, above the 4095 byte limit");
  // The same body without a Content-Length has to be counted as it arrives, which gives a
  // different message and so tells the two checks apart.
  auto received = download_runtime_artifact("https://github.com/unannounced", 4095, std::nullopt, options);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().text(), "runtime artifact download exceeded 4095 bytes");
  // The limit is inclusive: 4096 bytes pass a limit of 4096.
  auto exact = download_runtime_artifact("https://github.com/unannounced", 4096, std::nullopt, options);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), 4096u);
  // A body longer than announced ends at the announced length.
  services.serve("/longer 200 length=100 body=" + (services.dir / "big").string() + "\n/unannounced 200 nolength body=" +
                 (services.dir / "big").string() + "\n");
  EXPECT_EQ(download_runtime_artifact("https://github.com/longer", std::nullopt, std::nullopt, options).value().size(),
            100u);
  // Progress: none without a name; without a Content-Length no total, and the last line's total is what arrived.
  {
    ScopedEnv progress("VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON", "1");
    // Reporting is switched on here, so the empty output comes from the missing runtime name.
    StderrCapture silent;
    ASSERT_TRUE(download_runtime_artifact("https://github.com/unannounced", std::nullopt, std::nullopt, options));
    EXPECT_EQ(silent.finish(), "");
    StderrCapture named;
    ASSERT_TRUE(download_runtime_artifact("https://github.com/unannounced", std::nullopt, std::string("X"), options));
    const std::string lines = named.finish();
    // The closing brace right after the 0 is part of the check: no total or percentage follows
    // while the length is unknown.
    EXPECT_NE(lines.find(R"("runtime_name":"X","current_bytes":0})"), std::string::npos) << lines;
    EXPECT_NE(lines.find(R"("current_bytes":4096,"total_bytes":4096,"percent":100})"), std::string::npos) << lines;
  }
  // Seven redirects succeed, an eighth answer fails; the first URL never carries a query.
  std::string chain;
  // Builds /r0 to /r6, each pointing to the next, so /r0 leads to /r1 and /r6 to /r7. The
  // locations are relative and have to be resolved against the current URL.
  for (int i = 0; i < 7; ++i) chain += "/r" + std::to_string(i) + " 302 location=/r" + std::to_string(i + 1) + "\n";
  services.serve(chain + "/r7 200 text=ok\n");
  auto seven = download_runtime_artifact("https://github.com/r0", std::nullopt, std::nullopt, options);
  EXPECT_TRUE(seven) << seven.error().text();
  // Now /r7 redirects too, which makes eight redirects. /r8 would answer 200, so the failure comes
  // from the limit and not from a missing page.
  services.serve(chain + "/r7 302 location=/r8\n/r8 200 text=ok\n");
  EXPECT_EQ(download_runtime_artifact("https://github.com/r0", std::nullopt, std::nullopt, options).error().text(),
            "runtime artifact download exceeded redirect limit");
  // The host is an allowlisted one, so the query is the sole reason for the refusal.
  EXPECT_EQ(download_runtime_artifact("https://release-assets.githubusercontent.com/a?x", std::nullopt, std::nullopt,
                                      options)
                .error()
                .text(),
            "runtime artifact URL must not contain query strings or fragments");
}

TEST_F(PortableInstall, VerificationStaysOnForAServerOfAnotherCa) {
  // The second CA signs for the same host names, and the client connects to the second server
  // while verifying against the fixture's CA. The signer is thus the one thing that does not
  // match.
  TestCa other;
  FakeServices impostor{other};
  impostor.serve("/x 200 text=ok\n");
  auto result = download_runtime_artifact("https://github.com/x", std::nullopt, std::nullopt, impostor.options(ca));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<VelmoraError::Http>()) << result.error().text();
}

TEST_F(PortableInstall, ACancelEndsAStalledDownloadPromptly) {
  const std::string archive = make_archive(jdk_entries());
  write_file(services.dir / "jdk.tar.gz", archive);
  services.serve("/stall 200 stall=100 body=" + (services.dir / "jdk.tar.gz").string() + "\n");
  const auto artifact = artifact_for(archive, "https://github.com/stall");
  // Starts as an error with its own text, so a run that never stored a result would be
  // recognisable.
  Result<PortableRuntimeEnsureReport> result = VelmoraError::message("not run");
  std::thread install([&] { result = ensure_portable_runtime_candidate(request(artifact)); });
  // Waits until the server has recorded the request. A cancel sent earlier could find no install
  // running, which is the other case tested below.
  ASSERT_TRUE(eventually([&] { return services.requests().find("/stall") != std::string::npos; }));
  // The clock starts before the cancel and is read after the join, so the two seconds cover both
  // the cancel call and the install's way out.
  const auto asked = std::chrono::steady_clock::now();
  auto cancelled = cancel_portable_toolchain_install({artifact.id, install_root, state_dir});
  // The result is written by the other thread and may be read only after this join.
  install.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "portable runtime install was cancelled");
  const auto status = status_of(artifact.id);
  EXPECT_EQ(status.phase, PortableRuntimeInstallPhase::cancelled);
  EXPECT_TRUE(status.cancelled);
  // A marker left behind does not cancel the next run.
  services.serve("/stall 200 body=" + (services.dir / "jdk.tar.gz").string() + "\n");
  // Same id and same folders as the cancelled run, now with an answer that does not stall.
  auto next = ensure_portable_runtime_candidate(request(artifact));
  EXPECT_TRUE(next) << next.error().text();
}

// With no install running, a cancel records the cancellation and leaves no marker behind, for an
// artifact that never ran as for an installed one.
TEST_F(PortableInstall, ACancelWithNothingRunningLeavesNoMarker) {
  // The marker is a file named cancel in the artifact's own state folder; its absence is what lets
  // a later install run.
  const auto marker = [&](const std::string& id) { return state_dir / id / "cancel"; };
  auto never = cancel_portable_toolchain_install({"temurin-never", install_root, state_dir});
  ASSERT_TRUE(never) << never.error().text();
  EXPECT_EQ(never->phase, PortableRuntimeInstallPhase::cancelled);
  EXPECT_FALSE(fs::exists(marker("temurin-never")));

  const std::string archive = make_archive(jdk_entries());
  serve_archive(archive);
  const auto artifact = artifact_for(archive, "https://github.com/adoptium/jdk.tar.gz");
  ASSERT_TRUE(ensure_portable_runtime_candidate(request(artifact)));
  auto installed = cancel_portable_toolchain_install({artifact.id, install_root, state_dir});
  ASSERT_TRUE(installed) << installed.error().text();
  // A finished install is not turned into a cancelled one: the phase stays installed.
  EXPECT_EQ(installed->phase, PortableRuntimeInstallPhase::installed);
  EXPECT_FALSE(fs::exists(marker(artifact.id)));
}

TEST_F(PortableInstall, TwoInstallsOfOneArtifactSerialize) {
  const std::string archive = make_archive(jdk_entries());
  serve_archive(archive);
  // Neither version nor architecture: the install records those of the runtime and this machine.
  auto artifact = artifact_for(archive, "https://github.com/adoptium/jdk.tar.gz");
  // Without this the version would be the 21 set by artifact_for, and the check at the end could
  // not show that 21.0.5 came from the archive's release file.
  artifact.version.reset();
  Result<PortableRuntimeEnsureReport> first = VelmoraError::message("not run");
  Result<PortableRuntimeEnsureReport> second = VelmoraError::message("not run");
  // Each thread writes its own result, and both read the shared artifact, so the test adds no race
  // of its own.
  std::thread a([&] { first = ensure_portable_runtime_candidate(request(artifact)); });
  std::thread b([&] { second = ensure_portable_runtime_candidate(request(artifact)); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  std::vector<std::string> messages = {first->status.message, second->status.message};
  // Either thread may win, so the messages are sorted before comparing. Exactly one call must have
  // installed and the other must have found the finished runtime.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"portable runtime installed", "portable runtime is already installed"}));
  // The first result may be the installing call or the one that came later; both ways it has to
  // report the full version.
  EXPECT_EQ(first->runtime_candidate->version, "21.0.5");
}

}  // namespace
}  // namespace velmora::ide_runtime
