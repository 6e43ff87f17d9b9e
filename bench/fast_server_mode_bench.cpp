// The Fast Server Mode project recipe on the tests' fixture project grown to a 2 MiB config.xml
// and 200 more plugin registry files: a recipe enable and its disable (in process, with the lock,
// the restoration state, the guards and the atomic replacements), paired and interleaved with a
// shell script that writes the same files with `cp` and flushes each with `sync -f`; and the
// read-only inspection discovery pays per project. Prints the medians, their ratios and the load.
// Run: fast_server_mode_bench [rounds] (with "inspect" after the rounds, only the inspection of the
// enabled project is timed, for a profiler).

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

#include "fast_server_mode_project/recipe.hpp"
#include "platform/read_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::fast_server_mode_project::apply_fast_server_mode_project;
using velmora::fast_server_mode_project::inspect_fast_server_mode_project;

constexpr std::size_t kConfigBytes = 2 * 1024 * 1024;
constexpr int kExtraRegistryFiles = 200;

void die(const std::string& what) {
  std::fprintf(stderr, "fast_server_mode_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string read(const fs::path& path) {
  auto bytes = velmora::platform::read_file_bytes(path);
  if (!bytes) die(bytes.error().text());
  return *bytes;
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) die("write " + path.string());
}

std::map<std::string, std::string> manifest(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = read(entry.path());
  }
  return out;
}

// The fixture grown: config.xml padded with unmanaged parameters, the registry with 200 more files.
void grow(const fs::path& root) {
  const fs::path config = root / "modules/configuration/config/config.xml";
  std::string text = read(config);
  std::string padding;
  for (int i = 0; text.size() + padding.size() < kConfigBytes; ++i) {
    padding += "  <param name=\"ProjectSetting" + std::to_string(i) + "\" value=\"" + std::string(40, 'v') + "\"/>\n";
  }
  text.insert(text.rfind("</config>"), padding);
  write(config, text);
  for (int i = 0; i < kExtraRegistryFiles; ++i) {
    const std::string name = "ProjectPlugin" + std::to_string(i);
    write(root / "modules/configuration/config/plugin/registry" / (name + ".gwp"),
          "<?xml version=\"1.0\"?>\n<plugin interface=\"IStartablePlugin\" name=\"" + name +
              "\">\n  <plugin-gosu gosuclass=\"com.example." + name + "\"/>\n</plugin>\n");
  }
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
double timed(F&& f) {
  const auto start = Clock::now();
  f();
  return milliseconds(Clock::now() - start);
}

// One `sh` that copies each file from `from` over `to` and flushes it.
std::string copy_script(const fs::path& from, const fs::path& to, const std::vector<std::string>& files) {
  std::string script;
  for (const auto& file : files) {
    script += "cp '" + (from / file).string() + "' '" + (to / file).string() + "' && sync -f '" + (to / file).string() +
              "' && ";
  }
  return "sh -c \"" + script + "true\"";
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  bench::Scratch scratch{"velmora-fsm-bench"};
  const fs::path project = scratch.root / "project";
  const fs::path states = scratch.root / "states";
  fs::copy(VELMORA_FSM_FIXTURE_DIR, project, fs::copy_options::recursive);
  grow(project);
  ::setenv("VELMORA_FAST_SERVER_MODE_STATE_DIR", states.c_str(), 1);

  // The files the recipe writes, as they are before and after, for the script.
  const auto before = manifest(project);
  if (!apply_fast_server_mode_project({project, std::nullopt, true, false})) die("first enable failed");
  const auto after = manifest(project);
  std::vector<std::string> changed;
  for (const auto& [file, bytes] : after) {
    const auto old = before.find(file);
    if (old == before.end() || old->second != bytes) changed.push_back(file);
  }
  const fs::path originals = scratch.root / "originals";
  const fs::path managed = scratch.root / "managed";
  const fs::path copies = scratch.root / "copies";
  for (const auto& file : changed) {
    write(managed / file, after.at(file));
    write(originals / file, before.contains(file) ? before.at(file) : "");
    write(copies / file, before.contains(file) ? before.at(file) : "");
  }
  if (!apply_fast_server_mode_project({project, std::nullopt, false, false})) die("first disable failed");
  if (manifest(project) != before) die("disable did not restore the fixture");

  if (argc > 2 && std::string_view(argv[2]) == "inspect") {
    if (!apply_fast_server_mode_project({project, std::nullopt, true, false})) die("enable failed");
    std::vector<double> only;
    for (int i = 0; i < rounds; ++i) {
      only.push_back(timed([&] {
        if (!inspect_fast_server_mode_project(project, std::nullopt)) die("inspection failed");
      }));
    }
    std::printf("inspect  p50 %8.2f ms (target <= 20 ms); load average %s\n", median(only), load_average().c_str());
    return 0;
  }
  const std::string script_on = copy_script(managed, copies, changed);
  const std::string script_off = copy_script(originals, copies, changed);
  std::vector<double> enable, disable, cp_on, cp_off, inspect;
  const std::string load_before = load_average();
  for (int i = 0; i < rounds; ++i) {
    enable.push_back(timed([&] {
      if (!apply_fast_server_mode_project({project, std::nullopt, true, false})) die("enable failed");
    }));
    cp_on.push_back(timed([&] {
      if (std::system(script_on.c_str()) != 0) die("copy script failed");
    }));
    inspect.push_back(timed([&] {
      if (!inspect_fast_server_mode_project(project, std::nullopt)) die("inspection failed");
    }));
    disable.push_back(timed([&] {
      if (!apply_fast_server_mode_project({project, std::nullopt, false, false})) die("disable failed");
    }));
    cp_off.push_back(timed([&] {
      if (std::system(script_off.c_str()) != 0) die("copy script failed");
    }));
  }
  std::printf("files written per transition: %zu (config.xml %zu bytes, %d extra registry files)\n", changed.size(),
              before.at("modules/configuration/config/config.xml").size(), kExtraRegistryFiles);
  std::printf("enable   p50 %8.2f ms   cp+sync p50 %8.2f ms   ratio %.2fx (target <= 3x)\n", median(enable),
              median(cp_on), median(enable) / median(cp_on));
  std::printf("disable  p50 %8.2f ms   cp+sync p50 %8.2f ms   ratio %.2fx (target <= 3x)\n", median(disable),
              median(cp_off), median(disable) / median(cp_off));
  std::printf("inspect  p50 %8.2f ms (target <= 20 ms)\n", median(inspect));
  std::printf("load average before: %s, after: %s; rounds %d\n", load_before.c_str(), load_average().c_str(), rounds);
  return 0;
}
