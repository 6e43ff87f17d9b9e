#pragma once
// The Codex desktop app is an outside program: the app reads files it writes, launches or reuses
// its processes and hands it URLs, and never calls it otherwise. Its points of contact, each used
// exactly as the type named beside it reads or sends it:
//
// - the application bundle, bundle identifier and install locations: codex_application_policy.hpp;
// - running processes, named by process id together with launch date: codex_application_policy.hpp;
// - log files per UTC day under ~/Library/Logs/com.openai.codex: codex_log_snapshot_reader.hpp;
// - the five log line kinds: codex_log_window_snapshot.hpp;
// - owner routes and provisional new-session ids: codex_thread_owner_route_matcher.hpp;
// - ~/.codex/.codex-global-state.json ("selected-project", "local-projects"): codex_local_project_state.hpp;
// - the new-session URL codex://threads/new?path=<root>: codex_session_presentation.hpp;
// - isolated instances (launch arguments, profile folders with their owner marker):
//   codex_application_policy.hpp, codex_isolated_profile.hpp.
//
// Everything else about the app's files, logs, URLs and behaviour is the app's own.

#include <string>

namespace velmora::mac::CodexDesktopApp {

inline constexpr const char* bundleIdentifier = "com.openai.codex";
// The folder ".codex" in the home folder holds the state databases, rollouts and global state.
inline constexpr const char* directoryName = ".codex";
inline constexpr const char* globalStateFileName = ".codex-global-state.json";

// "$HOME/.codex".
std::string defaultDirectoryURL();

}  // namespace velmora::mac::CodexDesktopApp
