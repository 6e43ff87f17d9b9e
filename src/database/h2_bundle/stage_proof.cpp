/*
 * Proves that a staged backup opens by running H2's own Shell on it and reading the answer.
 * prepare must succeed first: it finds and stores the runtime and the user, and prove_opens fails
 * without a runtime. prove_opens checks the identity of the Java and JAR files both before and
 * after the child process, so an answer counts only if the files matched at both moments.
 */
#include "database/h2_bundle/stage_proof.hpp"

#include <fmt/format.h>

#include <chrono>

#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::database::h2_bundle {

namespace {

constexpr std::string_view kProof = "H2 restore proof";
constexpr std::size_t kCaptureBytes = 1 << 20;
// Opening a store reads its header and metadata only; a hung JVM must still not hang the restore.
constexpr std::chrono::seconds kTimeLimit{120};
constexpr std::string_view kQuery = "SELECT COUNT(*) AS VELMORA_RESTORE_PROOF FROM INFORMATION_SCHEMA.TABLES;";

// The Shell prints the column name, then the count on a line of its own; a failed statement is
// an "Error: " line with exit status 0.
bool answered(std::string_view output) {
  // A number counts only after the column name has been seen, so a stray numeric line earlier in
  // the output is not taken for the count.
  bool header = false;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = text::trim(output.substr(0, end));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.starts_with("Error: ")) return false;
    if (header && text::parse_decimal<std::uint64_t>(line, text::PlusSign::refused)) return true;
    header = header || line == "VELMORA_RESTORE_PROOF";
  }
  return false;
}

}  // namespace

Status ShellH2StageProof::prepare(const std::filesystem::path& project_root, std::string_view user) {
  auto runtime = resolve_h2_runtime(project_root, std::nullopt, std::nullopt);
  if (!runtime) {
    return VelmoraError::message(
        fmt::format("H2 restore needs the project's H2 JAR and a Java runtime to prove the backup opens: {}",
                    runtime.error().text()));
  }
  // Stored only after the lookup succeeded; a failed prepare leaves any earlier runtime and user
  // in place.
  runtime_ = std::move(*runtime);
  user_ = std::string(user);
  return ok();
}

Status ShellH2StageProof::prove_opens(const std::filesystem::path& store_path, std::string_view storage_suffix,
                                      const std::filesystem::path& backup) const {
  if (!runtime_) return VelmoraError::message("H2 restore proof was not prepared");
  TRY(revalidate_h2_runtime(*runtime_));
  const std::string& store = store_path.native();
  if (!store.ends_with(storage_suffix)) return VelmoraError::message("H2 target format is invalid");
  // H2 adds the storage suffix to the path in the URL itself, so it is cut here: with the suffix
  // ".mv.db", "/tmp/s.mv.db" becomes "/tmp/s".
  const std::string base = store.substr(0, store.size() - storage_suffix.size());
  auto command = process::credential_free_std_command(runtime_->java.canonical_path.string());
  command.argv.insert(command.argv.end(),
                      {"-cp", runtime_->h2_jar.canonical_path.string(), "org.h2.tools.Shell", "-url",
                       "jdbc:h2:file:" + base + ";ACCESS_MODE_DATA=r;IFEXISTS=TRUE;TRACE_LEVEL_FILE=0", "-user", user_,
                       "-password", "", "-sql", std::string(kQuery)});
  auto ran = TRY(process::run_std_command_bounded_within(std::move(command), kProof, kCaptureBytes, kTimeLimit));
  TRY(revalidate_h2_runtime(*runtime_));
  // The exit status alone is not enough, as the Shell can report a failed statement and still exit
  // with 0.
  if (ran.status != 0 || !answered(ran.stdout_text)) {
    return VelmoraError::message(fmt::format(
        "H2 restore source `{}` does not open as an H2 database; the database was not changed: use a complete backup "
        "made with this project's H2 version",
        text::lossy_utf8(backup.native())));
  }
  return ok();
}

}  // namespace velmora::database::h2_bundle
