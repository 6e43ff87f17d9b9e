/*
 * Imitates the docker command line, and the SQL Server inside its containers, from memory. Bounded
 * commands and started children both log their arguments and get their reply from `answer`, which
 * chooses by docker verb and, for `exec`, by program or shell script. sqlcmd calls go on to
 * `run_sql`, which knows a batch by its marker text, pulls names, guids and tokens out by regular
 * expression and applies the effect to the container's databases and files. That state carries
 * over from call to call, so a test can run a whole transfer or restore and then look at what is
 * left.
 */
#include "support/fake_docker_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "digest/sha256.hpp"

namespace velmora::testing {

namespace {

using process::ProcessOutput;
namespace impl = project_database_transfer::implementation;

ProcessOutput succeeded(std::string out = "") { return {std::move(out), "", 0}; }
ProcessOutput failed(std::string err = "failed") { return {"", std::move(err), 1}; }

// Joining with spaces lets a failure needle span several arguments, such as "volume create".
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// The SQL literal's text (N'...' with '' undone) of the first match of `pattern`'s group 1.
std::optional<std::string> capture(const std::string& text, const std::string& pattern, int group = 1) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return std::nullopt;
  return match[group].str();
}

// Pairs come back in the order the batch states them, and callers pick them by position, so
// reordering the conditions in a batch changes which database is meant. Names are limited to
// letters, digits and underscores.
std::vector<std::pair<std::string, std::string>> identity_pairs(const std::string& sql) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::regex pattern(R"(DB_ID\(N'([A-Za-z0-9_]+)'\) AND CONVERT\(nvarchar\(36\), database_guid\) = N'([0-9A-Fa-f-]{36})')");
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), pattern); it != std::sregex_iterator(); ++it) {
    pairs.emplace_back((*it)[1].str(), (*it)[2].str());
  }
  return pairs;
}

// A started docker command whose reply is worked out once, as late as possible: input is only
// collected until the caller closes it, reads output or waits. It holds a reference to the engine,
// which must outlive it.
class FakeChild final : public impl::DockerChild {
 public:
  FakeChild(FakeDockerEngine& engine, std::vector<std::string> args, bool input, bool output)
      : engine_(engine), args_(std::move(args)), input_(input), output_(output) {}
  bool has_input() const override { return input_; }
  bool has_output() const override { return output_; }
  Status write_input(std::string_view bytes) override {
    received_.append(bytes);
    return ok();
  }
  void close_input() override { finish(); }
  Result<std::size_t> read_output(std::span<char> buffer) override {
    // Without an input pipe this first read is what runs the command. Reading before the input is
    // closed would fix the answer on the bytes received so far.
    finish();
    // Output is handed out in pieces, and 0 marks its end: 5 bytes read through a 4-byte buffer
    // give 4, 1, then 0.
    const std::size_t n = std::min(buffer.size(), result_.stdout_text.size() - offset_);
    std::copy_n(result_.stdout_text.data() + offset_, n, buffer.data());
    offset_ += n;
    return n;
  }
  Status kill() override {
    killed_ = true;
    return ok();
  }
  Result<int> wait() override {
    // A child killed before it finished never reaches the engine, so it changes nothing there. One
    // killed after that keeps its effects but still reports -1.
    if (killed_ && !done_) return -1;
    finish();
    return killed_ ? -1 : result_.status;
  }

 private:
  void finish() {
    // Close, read and wait all come here, and only the first may run the command: a second run
    // would repeat its effects and advance the failure counters.
    if (done_ || killed_) return;
    done_ = true;
    result_ = engine_.answer(args_, received_);
  }
  FakeDockerEngine& engine_;
  std::vector<std::string> args_;
  bool input_, output_;
  std::string received_;
  ProcessOutput result_;
  std::size_t offset_ = 0;
  bool done_ = false, killed_ = false;
};

}  // namespace

// The pointer goes into the vector, so it is good only until a database is added or removed.
FakeDatabase* FakeContainer::database(const std::string& name) {
  for (auto& db : databases) {
    if (db.name == name) return &db;
  }
  return nullptr;
}

// The counter fills the last 12 hex digits, so 10 ends in 00000000000a. The result has the 36
// characters that `identity_pairs` looks for.
std::string FakeDockerEngine::new_guid() { return fmt::format("6f1d2c3b-0000-4000-8000-{:012x}", next_guid_++); }

// The id is the hash of the seed and the seed is also the name, so a test can work out either. The
// returned reference lasts until the container list changes.
FakeContainer& FakeDockerEngine::add_container(std::string id_seed, std::uint16_t port, std::string published_on) {
  FakeContainer container;
  container.id = digest::sha256_hex(id_seed);
  container.name = id_seed;
  container.ports = fmt::format("{}:{}->1433/tcp", published_on, port);
  containers.push_back(std::move(container));
  return containers.back();
}

FakeContainer* FakeDockerEngine::container(const std::string& reference) {
  for (auto& c : containers) {
    // As with docker, a reference may be a full id, a name or an id prefix, though here a prefix
    // needs at least 12 characters.
    if (c.id == reference || (reference.size() >= 12 && c.id.starts_with(reference)) || c.name == reference) return &c;
  }
  return nullptr;
}

FakeVolume* FakeDockerEngine::volume(const std::string& name) {
  for (auto& v : volumes) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

std::vector<std::vector<std::string>> FakeDockerEngine::calls(std::initializer_list<std::string> prefix) const {
  std::vector<std::vector<std::string>> found;
  for (const auto& args : log) {
    // The size is compared first, since `std::equal` would otherwise read past the end of a call
    // shorter than the prefix.
    if (args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin())) found.push_back(args);
  }
  return found;
}

// Asking has a side effect, as it counts matching calls, so each command should ask once.
bool FakeDockerEngine::should_fail(const std::string& text) {
  for (const auto& needle : fail_when) {
    if (text.find(needle) != std::string::npos) return true;
  }
  for (const auto& [needle, from] : fail_from_call) {
    // The count grows only on a match, and the failure then persists: with `from` 2 the first
    // matching call passes, the second and all later ones fail. Calls already failed by
    // `fail_when` are not counted.
    if (text.find(needle) != std::string::npos && ++matched_calls_[needle] >= from) return true;
  }
  return false;
}

Result<process::ProcessOutput> FakeDockerEngine::run_bounded(const std::vector<std::string>& args, std::size_t,
                                                             std::optional<std::chrono::seconds> time_limit) {
  // ENOENT is what starting a program that is not installed gives. Such a call is not logged.
  if (unavailable) return IoError::from_errno(ENOENT);
  log.push_back(args);
  // Only a probe with a time limit can hang, and it reports the timeout at once instead of
  // waiting. It is counted here because it never gets as far as the count in `answer`.
  if (time_limit && probes_hang && joined(args).find("SELECT 1") != std::string::npos) {
    ++probe_count;
    return IoError::custom(IoKind::timed_out, "docker did not finish within 10 s");
  }
  return answer(args, "");
}

Result<std::unique_ptr<impl::DockerChild>> FakeDockerEngine::start(const std::vector<std::string>& args,
                                                                    bool input_pipe, bool output_pipe) {
  if (unavailable) return IoError::from_errno(ENOENT);
  // The log shows when a child was started; its effects come later, when it finishes.
  log.push_back(args);
  return std::unique_ptr<impl::DockerChild>(std::make_unique<FakeChild>(*this, args, input_pipe, output_pipe));
}

ProcessOutput FakeDockerEngine::answer(const std::vector<std::string>& args, const std::string& input) {
  // The hook runs ahead of every lookup, so a test can change containers or databases between two
  // commands. For a started child that is the moment it finishes, not when it starts.
  if (before) before(args);
  const std::string all = joined(args);
  if (args.empty()) return failed();
  const auto& verb = args[0];
  if (verb == "ps") {
    if (should_fail(all)) return failed();
    std::string out;
    for (const auto& c : containers) out += c.short_id() + "\t" + c.ports + "\n";
    return succeeded(out);
  }
  if (verb == "volume") {
    if (should_fail(all)) return failed();
    if (args[1] == "create") {
      FakeVolume v{args.back(), {}};
      // Options are read as flag and value pairs, and the bound leaves out the volume name at the
      // end. With `volume create --label a=1 v`, i = 2 reads a=1 and i = 4 stops.
      for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
        // The split is at the first '=', so a label's value may contain more of them.
        const auto eq = args[i + 1].find('=');
        v.labels[args[i + 1].substr(0, eq)] = args[i + 1].substr(eq + 1);
      }
      volumes.push_back(v);
      // `run_output` replaces only what docker prints; the volume still exists under its real
      // name.
      return succeeded(run_output.value_or(v.name) + "\n");
    }
    if (args[1] == "inspect") {
      auto* v = volume(args.back());
      if (!v) return failed("no such volume");
      // A label that was never set prints as an empty field, which keeps the number of columns
      // fixed.
      return succeeded(fmt::format("{}\t{}\t{}\t{}\n", v->name, v->labels["com.velmora.owner"],
                                   v->labels["com.velmora.operation"], v->labels["com.velmora.schema"]));
    }
    if (args[1] == "rm") {
      // Removing a volume that does not exist succeeds too.
      std::erase_if(volumes, [&](const FakeVolume& v) { return v.name == args[2]; });
      return succeeded(args[2] + "\n");
    }
    return failed();
  }
  if (verb == "run") {
    if (should_fail(all)) return failed();
    FakeContainer c;
    // The name is taken by position, so `run` must be called with it as the fourth argument.
    c.name = args[3];
    c.id = digest::sha256_hex(c.name);
    // Every position is examined, not every second one, because flags without a value may stand
    // between the pairs.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--label") {
        const auto eq = args[i + 1].find('=');
        c.labels[args[i + 1].substr(0, eq)] = args[i + 1].substr(eq + 1);
      }
      if (args[i] == "--mount") c.volume = capture(args[i + 1], "source=([^,]+)").value_or("");
    }
    c.image = args.back();
    // The same address and port that the `port` verb reports, so both ways of asking agree.
    c.ports = "127.0.0.1:49153->1433/tcp";
    containers.push_back(c);
    return succeeded(run_output.value_or(c.id) + "\n");
  }
  if (verb == "rm") {
    if (should_fail(all)) return failed();
    // Only the full id matches here; a name or a short id removes nothing and still reports
    // success.
    std::erase_if(containers, [&](const FakeContainer& c) { return c.id == args.back(); });
    return succeeded();
  }
  if (verb == "port") {
    if (should_fail(all)) return failed();
    return succeeded("127.0.0.1:49153\n");
  }
  if (verb == "inspect") {
    auto* c = container(args.back());
    // An unknown container is reported before `should_fail` is asked, so it does not use up a
    // counted failure.
    if (!c) return failed("no such container");
    if (should_fail(all)) return failed();
    const auto& format = args[2];
    if (format == "{{.Id}}") return succeeded(c->id + "\n");
    if (format == "{{.Config.Image}}") return succeeded(c->image + "\n");
    // Any other format gets the ownership row: id, three labels and the volume name.
    return succeeded(fmt::format("{}\t{}\t{}\t{}\t{}\n", c->id, c->labels["com.velmora.owner"],
                                 c->labels["com.velmora.operation"], c->labels["com.velmora.schema"], c->volume));
  }
  if (verb != "exec") return failed();
  // `-i` moves the container and the command one place to the right; `rest` hides that from the
  // code below.
  const bool interactive = args[1] == "-i";
  auto* c = container(args[interactive ? 2 : 1]);
  if (!c) return failed("no such container");
  const std::vector<std::string> rest(args.begin() + (interactive ? 3 : 2), args.end());
  if (rest[0] == "/bin/rm") {
    if (should_fail(all)) return failed();
    c->files.erase(rest.back());
    return succeeded();
  }
  // The free space stands in the fourth column of the second line, where df prints what is
  // available.
  if (rest[0] == "/bin/df") {
    if (should_fail(all)) return failed();
    return succeeded(fmt::format("Filesystem 1024-blocks Used Available Capacity Mounted on\noverlay 1 1 {} 1% /\n",
                                 c->free_kib));
  }
  if (rest[0] == "/bin/cat") {
    if (should_fail(all)) return failed();
    const auto file = c->files.find(rest[1]);
    if (file == c->files.end()) return failed();
    return succeeded(file->second);
  }
  // What remains is a shell call, with the script third and its own arguments after it.
  const std::string& script = rest[2];
  // Whether sqlcmd is there depends on the container alone; the failure needles are not consulted.
  if (script.starts_with("test -x")) return c->has_sqlcmd ? succeeded() : failed();
  if (script.starts_with("wc -c")) {
    if (should_fail(all)) return failed();
    const auto file = c->files.find(rest.back());
    if (file == c->files.end()) return failed();
    return succeeded(fmt::format("{}\n", file->second.size()));
  }
  if (script.starts_with("umask 077; cat")) {
    if (should_fail(all)) return failed();
    c->files[rest.back()] = input;
    return succeeded();
  }
  if (script.find("mktemp") != std::string::npos) {
    if (should_fail(all)) return failed();
    // The file count overwrites the first three of 24 x's, so with two files the suffix starts 002
    // and stays 24 characters long.
    const std::string path = "/var/opt/mssql/data/vl-local-restore-" + std::string(24, 'x').replace(0, 3, fmt::format("{:03}", c->files.size()));
    c->files[path] = "";
    return succeeded(path);
  }
  if (script.find("cat >&3") != std::string::npos) {
    if (should_fail(all)) return failed();
    // The target must exist and still be empty, as the mktemp step leaves it, so a second write to
    // the same path is refused. `contains` comes first because indexing would create the file.
    if (!c->files.contains(rest.back()) || !c->files[rest.back()].empty()) return failed();
    c->files[rest.back()] = input;
    return succeeded();
  }
  // sqlcmd: a query argument, or a script on standard input (which ends with the engine's newline).
  const bool stdin_mode = script == impl::sqlcmd_stdin_wrapper;
  // The wrapper is compared whole with the engine's own constants, so a change to them needs none
  // here.
  if (!stdin_mode && script != impl::sqlcmd_query_wrapper) return failed("unknown script");
  // Status 72 keeps a missing sqlcmd apart from the plain status 1 of other failures.
  if (!c->has_sqlcmd) return {"", "", 72};
  std::string sql = stdin_mode ? input : rest[4];
  if (stdin_mode && sql.ends_with('\n')) sql.pop_back();
  // Recorded before the server's state is looked at, so tests also see batches that went
  // unanswered or failed.
  batches.push_back(sql);
  if (!c->answers) return failed("login timeout");
  if (sql == "SET NOCOUNT ON; SELECT 1") ++probe_count;
  // Failure needles for sqlcmd calls are matched against the SQL, not against the docker
  // arguments.
  if (should_fail(sql)) return failed("Msg 50000");
  return run_sql(*c, sql);
}

// The first marker found decides the branch, so a new batch must not contain the marker of an
// earlier one. Refusals come back as a failed sqlcmd with the reason in the error text.
ProcessOutput FakeDockerEngine::run_sql(FakeContainer& c, const std::string& sql) {
  const auto name_in = [&](const std::string& pattern) { return capture(sql, pattern).value_or(""); };
  const auto refuse = [](std::string reason) { return failed("Msg 50000, Level 16: " + reason); };
  if (sql == "SET NOCOUNT ON; SELECT 1") return succeeded("1\n");
  if (sql.find("SELECT CASE WHEN DB_ID(") != std::string::npos) {
    return succeeded(c.database(name_in(R"(DB_ID\(N'((?:[^']|'')*)'\))")) ? "1\n" : "0\n");
  }
  if (sql.find("sys.master_files") != std::string::npos) {
    auto* db = c.database(name_in(R"(DB_ID\(N'((?:[^']|'')*)'\))"));
    return succeeded(db ? "\n24117248\n" : "0\n");
  }
  if (sql.starts_with("BACKUP DATABASE ")) {
    std::string name = name_in(R"(^BACKUP DATABASE \[((?:[^\]]|\]\])*)\])");
    // Undoes the doubled bracket of a quoted name: [a]]b] is captured as a]]b and becomes a]b.
    name = std::regex_replace(name, std::regex(R"(\]\])"), "]");
    auto* db = c.database(name);
    if (!db) return failed("no database");
    // A backup is the database's content behind an 8-character tag, which `backup_of` requires and
    // strips: "abc" is stored as "FAKEBAK|abc" and read back as "abc".
    c.files[name_in(R"(TO DISK = N'([^']*)')")] = "FAKEBAK|" + db->content;
    return succeeded("Processed 100 pages.\n");
  }
  const auto backup_of = [&](const std::string& path) -> std::optional<std::string> {
    const auto file = c.files.find(path);
    if (file == c.files.end() || !file->second.starts_with("FAKEBAK|")) return std::nullopt;
    return file->second.substr(8);
  };
  if (sql.find("RESTORE FILELISTONLY") != std::string::npos || sql.find("RESTORE HEADERONLY") != std::string::npos ||
      sql.find("RESTORE VERIFYONLY") != std::string::npos) {
    const auto content = backup_of(name_in(R"(FROM DISK = N'([^']*)')"));
    if (!content) return failed("not a backup");
    // The content's first word steers these replies: TWOSETS lists two backup sets, and FILESTREAM
    // adds a file row of type S.
    if (sql.find("HEADERONLY") != std::string::npos) {
      return succeeded(content->starts_with("TWOSETS") ? "set1|1\nset2|2\n" : "set1|1\n");
    }
    if (sql.find("VERIFYONLY") != std::string::npos) return succeeded("The backup set is valid.\n");
    if (content->starts_with("FILESTREAM")) return succeeded("Data|/d.mdf|D|PRIMARY|8192|0\nFs|/fs|S|FS|8192|0\nLog|/l.ldf|L|NULL|8192|0\n");
    return succeeded("Data|/x/d.mdf|D|PRIMARY|8388608|0\nLog|/x/l.ldf|L|NULL|1048576|0\n");
  }
  if (sql.starts_with("RESTORE DATABASE ")) {
    const auto content = backup_of(name_in(R"(FROM DISK = N'([^']*)')"));
    const std::string name = name_in(R"(^RESTORE DATABASE \[([^\]]*)\])");
    if (!content || c.database(name)) return failed("restore failed");
    // The restored copy gets a guid of its own, so later identity checks can tell it from the
    // database it was taken from.
    c.databases.push_back({name, new_guid(), {}, *content, true});
    return succeeded("10 percent processed.\n50 percent processed.\n100 percent processed.\nRESTORE DATABASE done.\n");
  }
  // The import's stamp, commit and the receipt's drop.
  const std::string rollback_property = "VelmoraRollbackToken";
  if (sql.find("VL_DATABASE_OWNERSHIP_STAMPED") != std::string::npos) {
    auto* db = c.database(name_in(R"(USE \[([^\]]*)\];)"));
    if (!db) return failed("no database");
    db->properties[rollback_property] = name_in(R"(@value = N'([A-Za-z0-9]+)')");
    return succeeded("VL_DATABASE_OWNERSHIP_STAMPED\n");
  }
  if (sql.find("VL_TARGET_RENAME_COMMITTED") != std::string::npos) {
    const std::string staging = name_in(R"(ALTER DATABASE \[([^\]]*)\] MODIFY NAME)");
    const std::string target = name_in(R"(MODIFY NAME = \[([^\]]*)\])");
    const std::string token = name_in(R"(CONVERT\(nvarchar\(128\), value\) = N'([A-Za-z0-9]+)')");
    if (c.database(target)) return refuse("target database already exists");
    auto* db = c.database(staging);
    if (!db) return refuse("staging database is missing");
    // A missing stamp reads as an empty string and so does not match a token. The rename happens
    // only after all three checks have passed.
    if (db->properties[rollback_property] != token) return refuse("staging database ownership mismatch");
    db->name = target;
    return succeeded("VL_TARGET_RENAME_COMMITTED\n");
  }
  if (sql.find("VL_DATABASE_ROLLBACK_ABSENT") != std::string::npos) {
    const std::string name = name_in(R"(IF DB_ID\(N'([^']*)'\) IS NULL)");
    const std::string token = name_in(R"(CONVERT\(nvarchar\(128\), value\) = N'([A-Za-z0-9]+)')");
    auto* db = c.database(name);
    if (!db) return succeeded("VL_DATABASE_ROLLBACK_ABSENT\n");
    // All three outcomes are successes for sqlcmd, and only the printed marker tells them apart. A
    // database with another token is left alone.
    if (db->properties[rollback_property] != token) return succeeded("VL_DATABASE_ROLLBACK_NOT_OWNED\n");
    std::erase_if(c.databases, [&](const FakeDatabase& d) { return d.name == name; });
    return succeeded("VL_DATABASE_ROLLBACK_DROPPED\n");
  }
  // The staged local restore's batches.
  const std::string restore_property = "VelmoraRestoreToken";
  // A role is a 32-character token with its suffix, and this whole text is the stamp's value. A
  // batch that does not mention a role leaves it empty.
  const std::string stage_role = name_in(R"(([A-Za-z0-9]{32}:stage))");
  const std::string rollback_role = name_in(R"(([A-Za-z0-9]{32}:rollback))");
  const auto has_identity = [&](const std::string& name, const std::string& guid) {
    auto* db = c.database(name);
    return db && db->guid == guid;
  };
  const auto owned = [&](const std::string& name, const std::string& role) {
    auto* db = c.database(name);
    // Asking `contains` first matters: indexing alone would add an empty property, and `marked`
    // would then take the database for a stamped one.
    return db && db->properties.contains(restore_property) && db->properties[restore_property] == role;
  };
  const auto marked = [&](const std::string& name) {
    auto* db = c.database(name);
    return db && db->properties.contains(restore_property);
  };
  const auto drop = [&](const std::string& name) {
    std::erase_if(c.databases, [&](const FakeDatabase& d) { return d.name == name; });
  };
  if (sql.find("VL_LOCAL_RESTORE_INSPECT") != std::string::npos) {
    const std::string target = name_in(R"(IF DB_ID\(N'([^']*)'\) IS NULL)");
    auto* db = c.database(target);
    if (!db) return refuse("restore target missing");
    // A leftover stage or rollback database anywhere in the container blocks a new restore, as
    // does a stamp on the target. Otherwise the reply gives the guid that identifies the target.
    for (const auto& other : c.databases) {
      if (other.name.starts_with("VL_RestoreStage_") || other.name.starts_with("VL_RestoreRollback_")) {
        return refuse("unresolved restore state");
      }
    }
    if (db->properties.contains(restore_property)) return refuse("unresolved restore ownership");
    return succeeded("VL_LOCAL_RESTORE_INSPECT|" + db->guid + "\n");
  }
  if (sql.find("VL_LOCAL_RESTORE_NAMES_AVAILABLE") != std::string::npos) {
    const auto stage = name_in(R"(IF DB_ID\(N'([^']*)'\) IS NOT NULL OR)");
    const auto rollback = name_in(R"(OR DB_ID\(N'([^']*)'\) IS NOT NULL)");
    if (c.database(stage) || c.database(rollback)) return refuse("restore staging collision");
    return succeeded("VL_LOCAL_RESTORE_NAMES_AVAILABLE\n");
  }
  if (sql.find("VL_LOCAL_RESTORE_STAGE_IDENTITY") != std::string::npos) {
    auto* db = c.database(name_in(R"(IF DB_ID\(N'([^']*)'\) IS NULL)"));
    if (!db) return refuse("restore database missing");
    return succeeded("VL_LOCAL_RESTORE_STAGE_IDENTITY|" + db->guid + "\n");
  }
  if (sql.find("VL_LOCAL_RESTORE_STAMPED") != std::string::npos) {
    const auto pairs = identity_pairs(sql);
    if (!has_identity(pairs[0].first, pairs[0].second)) return refuse("restore staging identity changed");
    // A stamp of any value blocks this one, so ownership is never overwritten.
    if (marked(pairs[0].first)) return refuse("restore ownership property already exists");
    c.database(pairs[0].first)->properties[restore_property] = stage_role;
    return succeeded("VL_LOCAL_RESTORE_STAMPED\n");
  }
  if (sql.find("VL_LOCAL_RESTORE_STAGE_VERIFIED") != std::string::npos) {
    if (!c.database(name_in(R"(DBCC CHECKDB \(\[([^\]]*)\]\))"))) return refuse("restore staging unavailable");
    return succeeded("VL_LOCAL_RESTORE_STAGE_VERIFIED\n");
  }
  // Swaps the databases by two renames. With target D of guid 1 and stage S of guid 2, the end is
  // rollback R with guid 1 and D with guid 2; each guid and stamp travels with its database.
  if (sql.find("VL_LOCAL_RESTORE_SWAP_COMMITTED") != std::string::npos) {
    const auto pairs = identity_pairs(sql);
    const auto& [target, target_id] = pairs[0];
    const auto& [stage, stage_id] = pairs[1];
    const std::string rollback = name_in(R"(MODIFY NAME = \[([^\]]*)\]; ALTER DATABASE)");
    if (!has_identity(target, target_id)) return refuse("restore target identity changed");
    if (!has_identity(stage, stage_id)) return refuse("restore staging identity changed");
    if (c.database(rollback)) return refuse("restore rollback collision");
    if (marked(target)) return refuse("restore target ownership collision");
    if (!owned(stage, stage_role)) return refuse("restore staging ownership changed");
    c.database(target)->properties[restore_property] = rollback_role;
    // The old database has to give up its name first, because lookups go by name and two databases
    // would otherwise share it.
    c.database(target)->name = rollback;
    // Stops with the target name free and the stage still in place, the halfway state that the
    // reversal's second case repairs.
    if (commit_stops_after_first_rename) return refuse("killed");
    c.database(stage)->name = target;
    return succeeded("VL_LOCAL_RESTORE_SWAP_COMMITTED\n");
  }
  if (sql.find("VL_LOCAL_RESTORE_VERIFIED") != std::string::npos) {
    const auto pairs = identity_pairs(sql);
    const std::string stage = name_in(R"(IF DB_ID\(N'([^']*)'\) IS NOT NULL BEGIN ;THROW 51000, 'restore staging remains')");
    if (c.database(stage)) return refuse("restore staging remains");
    if (!has_identity(pairs[0].first, pairs[0].second)) return refuse("restore target identity mismatch");
    if (!has_identity(pairs[1].first, pairs[1].second)) return refuse("restore rollback identity mismatch");
    if (!owned(pairs[0].first, stage_role) || !owned(pairs[1].first, rollback_role)) {
      return refuse("restore verification ownership mismatch");
    }
    return succeeded("VL_LOCAL_RESTORE_VERIFIED\n");
  }
  if (sql.find("VL_LOCAL_RESTORE_ROLLBACK_DROPPED") != std::string::npos) {
    const auto pairs = identity_pairs(sql);
    // After the swap the guids are crossed: the target name carries the stage's guid and the
    // rollback name the target's old one.
    const auto& [target, stage_id] = pairs[0];
    const auto& [rollback, target_id] = pairs[1];
    if (!has_identity(target, stage_id)) return refuse("restore cleanup target identity mismatch");
    if (!has_identity(rollback, target_id)) return refuse("restore cleanup rollback identity mismatch");
    if (!owned(target, stage_role) || !owned(rollback, rollback_role)) return refuse("restore cleanup ownership mismatch");
    drop(rollback);
    return succeeded("VL_LOCAL_RESTORE_ROLLBACK_DROPPED\n");
  }
  if (sql.find("VL_LOCAL_RESTORE_PROPERTY_REMOVED") != std::string::npos) {
    const auto pairs = identity_pairs(sql);
    if (!has_identity(pairs[0].first, pairs[0].second)) return refuse("restore target stamp cleanup identity mismatch");
    if (!owned(pairs[0].first, stage_role)) return refuse("restore target stamp cleanup ownership mismatch");
    // With the stamp gone, the inspect batch accepts this database as a target again.
    c.database(pairs[0].first)->properties.erase(restore_property);
    return succeeded("VL_LOCAL_RESTORE_PROPERTY_REMOVED\n");
  }
  if (sql.find("VL_LOCAL_RESTORE_REVERSED") != std::string::npos) {
    const auto pairs = identity_pairs(sql);
    // The batch states four pairs, and the names and guids needed are spread over them: the target
    // from the first, the stage's guid from the second, the stage and rollback names from the
    // third and fourth.
    const std::string target = pairs[0].first, target_id = pairs[0].second, stage = pairs[2].first,
                      stage_id = pairs[1].second, rollback = pairs[3].first;
    const bool target_old = has_identity(target, target_id), target_new = has_identity(target, stage_id),
               stage_new = has_identity(stage, stage_id), rollback_old = has_identity(rollback, target_id);
    const bool done = true;
    // First case, the swap did not happen: the target still has its old guid and at most a
    // rollback stamp. Only the stamp and the stage go.
    if (target_old && stage_new && !c.database(rollback) && owned(stage, stage_role) &&
        (!marked(target) || owned(target, rollback_role))) {
      c.database(target)->properties.erase(restore_property);
      drop(stage);
    } else if (!c.database(target) && stage_new && rollback_old && owned(stage, stage_role) &&
               owned(rollback, rollback_role)) {
      // Second case, stopped between the renames: nothing has the target name, so the old database
      // takes it back before the stage is dropped.
      c.database(rollback)->name = target;
      c.database(target)->properties.erase(restore_property);
      drop(stage);
    } else if (target_new && !c.database(stage) && rollback_old && owned(target, stage_role) &&
               owned(rollback, rollback_role)) {
      // Third case, the swap was complete: the restored database moves aside to the stage name
      // first, which frees the target name for the old one.
      c.database(target)->name = stage;
      c.database(rollback)->name = target;
      c.database(target)->properties.erase(restore_property);
      drop(stage);
    } else if (done) {
      // A state that fits none of the three cases is left exactly as it was found.
      return refuse("ambiguous restore state preserved");
    }
    return succeeded("VL_LOCAL_RESTORE_STAGE_DROPPED\nVL_LOCAL_RESTORE_REVERSED\n");
  }
  return failed("unknown batch");
}

}  // namespace velmora::testing
