#pragma once
// An in-process Docker of ours for the database transfer tests: a few containers (identity,
// published ports, labels, image, mounted volume, files) with their SQL Server databases (name,
// GUID, extended properties), answering the engine's fixed docker commands by their arguments and
// its SQL batches by their markers and statements. Every call is logged; failures are injected by
// a text the command or batch contains.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "project_database_transfer/implementation/docker_access.hpp"

namespace velmora::testing {

struct FakeDatabase {
  std::string name;
  std::string guid;
  std::map<std::string, std::string> properties;
  std::string content;  // what a backup of it carries
  bool multi_user = true;
};

struct FakeContainer {
  std::string id;  // 64 lower-case hex digits
  std::string name;
  std::string ports;  // as docker ps prints them
  std::map<std::string, std::string> labels;
  std::string image = "mcr.microsoft.com/mssql/server:2022-latest";
  std::string volume;  // mounted at /var/opt/mssql
  bool has_sqlcmd = true;
  bool answers = true;  // sqlcmd connects
  std::uint64_t free_kib = 100ull * 1024 * 1024;
  std::map<std::string, std::string> files;
  std::vector<FakeDatabase> databases;

  FakeDatabase* database(const std::string& name);
  std::string short_id() const { return id.substr(0, 12); }
};

struct FakeVolume {
  std::string name;
  std::map<std::string, std::string> labels;
};

class FakeDockerEngine final : public project_database_transfer::implementation::DockerCli {
 public:
  std::deque<FakeContainer> containers;  // references stay valid as containers are added
  std::vector<FakeVolume> volumes;
  std::vector<std::vector<std::string>> log;  // every docker argv
  std::vector<std::string> batches;           // every SQL text run
  bool unavailable = false;
  // A command (argv joined by spaces) or batch containing one of these texts fails with status 1.
  std::vector<std::string> fail_when;
  // Failures that take effect only from the n-th matching call (1-based).
  std::map<std::string, int> fail_from_call;
  // Commit swaps stop after their first rename and fail.
  bool commit_stops_after_first_rename = false;
  // The output of the next `docker run` (a full identity by default).
  std::optional<std::string> run_output;
  // sqlcmd probes that never answer: a run with a deadline fails as killed.
  bool probes_hang = false;
  int probe_count = 0;
  // Called for every command before it is answered (a test's moment to change the world).
  std::function<void(const std::vector<std::string>&)> before;

  FakeContainer& add_container(std::string id_seed, std::uint16_t port, std::string published_on = "0.0.0.0");
  FakeContainer* container(const std::string& reference);
  FakeVolume* volume(const std::string& name);
  // The docker argvs whose first arguments are these.
  std::vector<std::vector<std::string>> calls(std::initializer_list<std::string> prefix) const;

  Result<process::ProcessOutput> run_bounded(const std::vector<std::string>& args, std::size_t limit,
                                             std::optional<std::chrono::seconds> time_limit) override;
  Result<std::unique_ptr<project_database_transfer::implementation::DockerChild>> start(
      const std::vector<std::string>& args, bool input_pipe, bool output_pipe) override;

  // Answers one command; `input` is what a started child received on standard input.
  process::ProcessOutput answer(const std::vector<std::string>& args, const std::string& input);

 private:
  bool should_fail(const std::string& text);
  process::ProcessOutput run_sql(FakeContainer& container, const std::string& sql);
  std::map<std::string, int> matched_calls_;
  int next_guid_ = 1;
  std::string new_guid();
};

}  // namespace velmora::testing
