// Linked into every benchmark of the app: the program runs in a home of its own, a fresh
// temporary folder removed when it ends, so a store it builds (and what the store starts) never
// writes into the account's home. A benchmark that needs a particular home still sets one; a
// program a benchmark starts keeps the home it inherits while that folder is there.

#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "../scratch_dir.hpp"

namespace {

constexpr const char* kMarker = "VELMORA_BENCH_HOME";

struct TemporaryHome {
  std::optional<bench::Scratch> home;
  TemporaryHome() {
    const char* inherited = ::getenv(kMarker);
    const char* current = ::getenv("HOME");
    struct stat folder {};
    if (inherited != nullptr && current != nullptr && std::string(inherited) == current &&
        ::stat(current, &folder) == 0 && S_ISDIR(folder.st_mode))
      return;
    home.emplace("velmora-bench-home");
    const std::string path = home->root.string();
    ::setenv("HOME", path.c_str(), 1);
    ::setenv(kMarker, path.c_str(), 1);
    // Left unset, these follow HOME.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
    // Mesa finds its shader cache through the account database when XDG_CACHE_HOME is unset.
    ::setenv("MESA_SHADER_CACHE_DIR", (path + "/.cache/mesa_shader_cache").c_str(), 1);
  }
};

const TemporaryHome temporaryHome;

}  // namespace
