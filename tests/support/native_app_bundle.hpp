#pragma once
// A fake native app bundle, as the app's build assembles it, around the native_app_parent helper:
// {dir}/VelmoraMac.app/Contents/{MacOS/VelmoraMac, Info.json, _CodeSignature/CodeResources.json}
// with the executable's SHA-256 recorded. Programs run through `run_under_app` have it as their
// direct parent, so the engine's native-parent check passes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

struct NativeAppBundle {
  std::filesystem::path bundle;      // .../VelmoraMac.app
  std::filesystem::path executable;  // .../Contents/MacOS/VelmoraMac
};

// Assembles the bundle in `dir`; `executable_name` and `identifier` may be changed to build one
// that must be refused.
NativeAppBundle make_native_app_bundle(const std::filesystem::path& dir,
                                       const std::string& executable_name = "VelmoraMac",
                                       const std::string& identifier = "com.dunmere.velmora");

// The same bundle with a copy of the built engine as its helper
// (Contents/Helpers/VelmoraHelper.app/Contents/MacOS/Velmora, with the helper's Info.json and
// digest record), as the app's build assembles it.
struct AppBundleWithEngine {
  NativeAppBundle app;
  std::filesystem::path engine;  // the helper's executable
};
AppBundleWithEngine make_app_bundle_with_engine(const std::filesystem::path& dir);

struct ProgramRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs `program args...` as the child of `parent` (the bundle's executable, or any program that
// runs its arguments), with the environment changed as given, within 60 s.
ProgramRun run_under_app(const std::filesystem::path& parent, const std::filesystem::path& program,
                         const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace velmora::testing
