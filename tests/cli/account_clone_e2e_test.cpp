// The two account clone commands through the built engine: prepare prints the clone-v2 record the
// app uploads from, apply places the project from the downloaded record, and an engine killed in
// the middle of any counted phase leaves what the next run's sweep recovers.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "cli/engine_run.hpp"
#include "cli/key_value_lines.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// The same identifiers must go to init-device, to both clone commands and into the downloaded
// record.
constexpr std::string_view kSource = "0c8a7d2e-5b1f-4c3a-9e6d-1f2a3b4c5d6e";
constexpr std::string_view kTarget = "7e6d5c4b-3a29-4816-a7f5-e4d3c2b1a098";
constexpr std::string_view kRequest = "clone-request-e2e";

// Counts direct entries only. A directory that was never created counts as 0, because iterating
// over it would throw.
std::size_t entries_in(const fs::path& directory) {
  if (!fs::exists(directory)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

// Plays both devices in one temporary directory: S and T are their state directories, and the two
// maps hold what init-device printed for each. Those keys and fingerprints feed the command lines
// below. The directory is the first member because the paths are built from it.
struct CloneShell {
  TempDir dir;
  fs::path source = dir / "S";
  fs::path target = dir / "T";
  fs::path project = dir / "Claims Center";
  fs::path destination = dir / "dest";
  std::map<std::string, std::string> s;
  std::map<std::string, std::string> t;

  // The size of the noise file decides how long the counted phases last, so a test that kills the
  // engine asks for far more than one that lets it finish.
  explicit CloneShell(std::size_t noise_bytes) {
    fs::create_directories(dir / "home");
    fs::create_directories(destination);
    write_file_creating_parents(project / "modules/configuration/product.properties", "product=claims\n");
    write_file_creating_parents(project / "src/Main.gs", "print(1)\n");
    write_file(project / "empty.txt", "");
    std::string noise(noise_bytes, '\0');
    // A xorshift generator with a fixed seed fills the file, giving the same bytes in every run.
    // The seed must not be zero, or every value would be zero. Such noise hardly compresses, so an
    // archive of it stays about as large as the project.
    std::uint64_t state = 88172645463325252ull;
    for (char& byte : noise) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<char>(state);
    }
    write_file(project / "noise.bin", noise);
    // The home directory must exist by now, as run points HOME at it. The exit status is not
    // looked at here; if a key is missing, the lookups with at throw later.
    s = key_values(run({"transfer", "init-device", "--state-dir", source.string(), "--device-id", std::string(kSource)}).out);
    t = key_values(run({"transfer", "init-device", "--state-dir", target.string(), "--device-id", std::string(kTarget)}).out);
  }

  // A directly spawned engine gets its whole environment from this list. The inherited HOME is
  // dropped before the temporary one is added, so that there is just one entry and the user's real
  // home is left alone.
  std::vector<std::string> env() const {
    std::vector<std::string> entries;
    for (const std::string& entry : platform::current_environment()) {
      if (!entry.starts_with("HOME=")) entries.push_back(entry);
    }
    entries.push_back("HOME=" + (dir / "home").string());
    return entries;
  }

  EngineRun run(std::vector<std::string> args) const {
    return run_engine(args, EngineOptions{.env = {{"HOME", (dir / "home").string()}}});
  }

  std::vector<std::string> prepare_args() const {
    return {"transfer", "prepare-account-clone", "--state-dir", source.string(), "--project-root", project.string(),
            "--target-encryption-public-key", t.at("encryption_public_key"), "--clone-request-id", std::string(kRequest),
            "--source-account-device-id", std::string(kSource), "--target-account-device-id", std::string(kTarget),
            "--source-ide-instance-id", "ide-1", "--progress-json"};
  }

  // The record the app writes after downloading, and the apply command for it.
  std::vector<std::string> apply_args(const nlohmann::ordered_json& prepared, const fs::path& ciphertext) const {
    // Most fields are copied from what prepare printed, but the plaintext hash is sent as null.
    // The apply run has to work it out itself, and the first test compares its answer with the one
    // from prepare.
    nlohmann::ordered_json downloaded = {{"clone_request_id", kRequest},
                                         {"source_device_id", kSource},
                                         {"target_device_id", kTarget},
                                         {"payload_version", prepared["payload_version"]},
                                         {"ciphertext_sha256", prepared["ciphertext_sha256"]},
                                         {"plaintext_sha256", nullptr},
                                         {"manifest", prepared["manifest"]},
                                         {"manifest_signature", prepared["manifest_signature"]},
                                         {"source_transfer_fingerprint", prepared["source_transfer_fingerprint"]},
                                         {"target_transfer_fingerprint", prepared["target_transfer_fingerprint"]},
                                         {"size_bytes", prepared["size_bytes"]},
                                         {"chunk_size_bytes", prepared["chunk_size_bytes"]}};
    write_file(dir / "downloaded.json", downloaded.dump());
    // Tests edit this list by position: the record path must stay at index 5, and the target
    // fingerprint option, its value and the progress flag must stay the last three. Each call also
    // overwrites downloaded.json.
    return {"transfer", "apply-account-clone", "--state-dir", target.string(), "--payload-json-path",
            (dir / "downloaded.json").string(), "--ciphertext-file-path", ciphertext.string(), "--destination-root",
            destination.string(), "--clone-request-id", std::string(kRequest), "--source-account-device-id",
            std::string(kSource), "--target-account-device-id", std::string(kTarget),
            "--expected-source-signing-public-key", s.at("signing_public_key_hex"),
            "--expected-source-transfer-fingerprint", s.at("signing_fingerprint"),
            "--expected-target-transfer-fingerprint", t.at("encryption_fingerprint"), "--progress-json"};
  }

  // Starts the command and kills it with SIGKILL at its first progress line of `phase` with at
  // least `percent`. Its standard error is a one-page pipe read line by line, so the engine blocks
  // on its progress lines and is never more than a page of them ahead: still in that phase.
  void kill_during(const std::vector<std::string>& args, std::string_view phase, int percent) const {
    // The shared run helper returns only after the engine has ended, so the process is started
    // directly to get its id and its error pipe.
    platform::SpawnRequest request;
    request.program = engine_path().string();
    request.argv = {"Velmora"};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.env = env();
    // Nobody reads standard output here, so it is discarded; standard error is the only stream
    // that can hold the engine back.
    request.out = platform::Stdio::null();
    auto child = platform::spawn(request);
    // A fatal check leaves only this function, so the calling test goes on after a failure.
    ASSERT_TRUE(child) << child.error().text();
    ::fcntl(child->stderr_pipe.get(), F_SETPIPE_SZ, 4096);
    std::string pending;
    bool killed = false;
    char buffer[256];
    while (!killed) {
      const ssize_t got = ::read(child->stderr_pipe.get(), buffer, sizeof buffer);
      // End of output or a read error ends the loop with the flag unset, which is reported below
      // as a run that finished too early.
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      // One read may bring several lines or part of one. Complete lines are taken off the front,
      // also after the kill, and an unfinished tail waits for the next read.
      for (std::size_t end; !killed && (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        // Parsing without exceptions gives a discarded value for text that is not JSON, and the
        // object test then skips such a line.
        const auto line = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
        // Progress may jump past the exact number, so reaching or passing it is enough.
        if (line.is_object() && line.value("phase", "") == phase && line.value("percent", 0) >= percent) {
          ::kill(child->pid, SIGKILL);
          killed = true;
        }
      }
    }
    // The child is reaped before any check can return, so it is gone, with its files and locks
    // released, before the next run starts.
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    ASSERT_TRUE(killed) << "the run ended before " << phase << " reached " << percent << "%: " << pending;
    // A run that ended by itself just before the signal would have an exit status instead, and the
    // interruption would not have been tested.
    ASSERT_TRUE(WIFSIGNALED(status));
  }
};

TEST(AccountCloneE2e, PreparePrintsTheCloneV2RecordAndApplyPlacesTheProject) {
  CloneShell shell(3 << 20);
  const auto prepared_run = shell.run(shell.prepare_args());
  ASSERT_EQ(prepared_run.exit_status, 0) << prepared_run.err;
  ASSERT_TRUE(prepared_run.out.ends_with("}\n"));
  const auto prepared = nlohmann::ordered_json::parse(prepared_run.out);
  // The ordered JSON type keeps members as they were printed, so this comparison fixes their order
  // as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : prepared.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"payload_version", "ciphertext_file_path", "ciphertext_sha256",
                                            "plaintext_sha256", "manifest", "manifest_signature",
                                            "source_transfer_fingerprint", "target_transfer_fingerprint",
                                            "size_bytes", "chunk_size_bytes", "database_transfer_status",
                                            "database_transfer_message"}));
  EXPECT_EQ(prepared["chunk_size_bytes"], 8'388'608);
  const fs::path ciphertext = prepared["ciphertext_file_path"].get<std::string>();
  EXPECT_EQ(fs::file_size(ciphertext), prepared["size_bytes"].get<std::uint64_t>());

  auto apply = shell.apply_args(prepared, ciphertext);
  const auto applied_run = shell.run(apply);
  ASSERT_EQ(applied_run.exit_status, 0) << applied_run.err;
  const auto applied = nlohmann::ordered_json::parse(applied_run.out);
  // The space in the project's directory name becomes a hyphen in the deployed one.
  EXPECT_EQ(applied["deployed_path"], (shell.destination / "Claims-Center").string());
  EXPECT_EQ(applied["plaintext_sha256"], prepared["plaintext_sha256"]);
  EXPECT_TRUE(applied["database_transfer_status"].is_null());
  // Compares the two trees, including the empty file and the noise, so the round trip is judged by
  // its result and not by the reported hashes.
  EXPECT_EQ(file_tree(shell.destination / "Claims-Center"), file_tree(shell.project));

  // Without the expected target fingerprint clone-v2 is refused; an oversized record is not read.
  apply.resize(apply.size() - 3);
  apply.push_back("--progress-json");
  // The whole error output is compared. Progress is switched on, so the match also shows that the
  // refusal comes before any progress line.
  EXPECT_EQ(shell.run(apply).err, "expected clone target encryption fingerprint is required for clone-v2\n");
  // This is 256 * 1024 + 1 bytes, and it is blank, yet the message concerns the file and not its
  // JSON.
  write_file(shell.dir / "big.json", std::string(262'145, ' '));
  auto oversized = shell.apply_args(prepared, ciphertext);
  // Index 5 is the value after the payload path option; the other arguments stay valid.
  oversized[5] = (shell.dir / "big.json").string();
  EXPECT_EQ(shell.run(oversized).err, "account clone metadata file is invalid\n");
}

TEST(AccountCloneE2e, AnEngineKilledInAnyCountedPhaseIsRecoveredByTheNextRun) {
  // With 24 MiB of noise each phase is meant to be still running at 20 percent, even if the engine
  // is a page of progress lines ahead.
  CloneShell shell(24 << 20);
  const fs::path source_staging = shell.source / "account-clone-files";
  const fs::path target_staging = shell.target / "account-clone-files";
  shell.kill_during(shell.prepare_args(), "archiving", 20);
  shell.kill_during(shell.prepare_args(), "encrypting", 20);
  EXPECT_EQ(entries_in(source_staging), 1u);  // each run's sweep took the one before it
  const auto prepared_run = shell.run(shell.prepare_args());
  ASSERT_EQ(prepared_run.exit_status, 0) << prepared_run.err;
  EXPECT_EQ(entries_in(source_staging), 1u);  // only the retained payload
  const auto prepared = nlohmann::ordered_json::parse(prepared_run.out);
  const fs::path ciphertext = shell.dir / "downloaded.age";
  // The payload is copied out of the source's state directory, as a download would be, so the
  // apply runs do not depend on the source's staging area.
  fs::copy_file(prepared["ciphertext_file_path"].get<std::string>(), ciphertext);

  const auto apply = shell.apply_args(prepared, ciphertext);
  // The same arguments serve all three interrupted runs and the final one. The kills move on phase
  // by phase, so each run starts with the remains of the one before.
  shell.kill_during(apply, "verifying", 20);
  shell.kill_during(apply, "decrypting", 20);
  shell.kill_during(apply, "extracting", 20);
  EXPECT_EQ(entries_in(shell.destination), 1u);  // the half-extracted target, still marked
  EXPECT_EQ(entries_in(target_staging), 1u);
  // The half-extracted directory already occupies the target name. This run has to recognise it as
  // a leftover and clear it, not refuse it or choose another name.
  const auto applied = shell.run(apply);
  ASSERT_EQ(applied.exit_status, 0) << applied.err;
  EXPECT_EQ(nlohmann::json::parse(applied.out)["deployed_path"], (shell.destination / "Claims-Center").string());
  // One entry means that the finished project has taken the leftover's place, with no second copy
  // or marker beside it.
  EXPECT_EQ(entries_in(shell.destination), 1u);
  EXPECT_EQ(file_tree(shell.destination / "Claims-Center"), file_tree(shell.project));
  // Unlike prepare, which keeps its payload for the upload, a completed apply leaves nothing in
  // staging.
  EXPECT_EQ(entries_in(target_staging), 0u);
}

}  // namespace
}  // namespace velmora::testing
