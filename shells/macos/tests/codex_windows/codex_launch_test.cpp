// The codex: scheme handler from the XDG MIME database, its Exec line expanded without a shell,
// and detached launches of a handler and of a bundle that record what they were given.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/codex_windows/codex_launch.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::writeFile;

// A program that writes its session id, its pid and each argument on a line of `record`.
fs::path recorder(const fs::path& at, const fs::path& record) {
  // The shell writes to a ".part" file and renames it at the end, so a reader that waits for the
  // record to exist finds it complete. Field 6 of the shell's own stat line is its session id, and
  // printf puts each argument on one line however many blanks it holds. The record path goes into
  // the script unquoted, so it must hold no blanks or shell characters.
  writeFile(at, "#!/bin/sh\n{ cut -d' ' -f6 /proc/$$/stat; echo $$; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > " +
                    record.string() + ".part && mv " + record.string() + ".part " + record.string() + "\n");
  // Without the execute bit the script could not be started as a program.
  fs::permissions(at, fs::perms::owner_all);
  return at;
}

// Polls for at most 200 rounds of 25 ms, about 5 seconds. On a timeout the result is an empty
// string, so the caller's comparison fails instead of hanging. It does not check that the content
// is whole; that rests on the recorder's rename.
std::string awaitFile(const fs::path& file) {
  for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(25ms);
  return fs::exists(file) ? testing::readFile(file) : std::string();
}

// Both files are needed: the list names the entry by file name alone, and the entry is looked up
// in the "applications" folder of the data home. The exec text is written as it is, so a caller
// must quote or escape it by the desktop entry rules.
void registerHandler(const fs::path& dataHome, const fs::path& configHome, const std::string& exec) {
  writeFile(dataHome / "applications" / "chatgpt.desktop",
            "[Desktop Entry]\nType=Application\nName=ChatGPT\nIcon=chatgpt\nExec=" + exec + "\n");
  writeFile(configHome / "mimeapps.list", "[Default Applications]\nx-scheme-handler/codex=chatgpt.desktop;\n");
}

TEST(CodexSchemeHandler, TheExecLineExpandsWithoutAShell) {
  // The exec field stays empty here because each case sets it on a copy; the other fields feed %k,
  // %c and %i.
  const SchemeHandler handler{"/apps/chatgpt.desktop", "", "Chat GPT", "chatgpt", std::nullopt};
  // The blank, the command substitution, the semicolon and the quotes would each change the result
  // if the URL were split again or read by a shell.
  const std::string url = "codex://threads/new?path=/w/a b/$(touch x);'q'";
  // The code %i turns into two arguments, while a name with a blank stays one. In the last case
  // the file text is sh -c "echo \"\$1\" 100%%" %F %d: the quoted part loses its backslashes and
  // becomes one argument, %% becomes a single percent sign, %F takes the URL and %d vanishes
  // without leaving an empty argument.
  const struct {
    std::string exec;
    std::vector<std::string> argv;
  } cases[] = {
      {"/opt/ChatGPT %u", {"/opt/ChatGPT", url}},
      {"chatgpt --open=%U --x", {"chatgpt", "--open=" + url, "--x"}},
      {"\"/opt/My Apps/ChatGPT\" %i %c %k %f", {"/opt/My Apps/ChatGPT", "--icon", "chatgpt", "Chat GPT",
                                                 "/apps/chatgpt.desktop", url}},
      {"sh -c \"echo \\\"\\$1\\\" 100%%\" %F %d", {"sh", "-c", "echo \"$1\" 100%", url}},
  };
  for (const auto& [exec, argv] : cases) {
    SCOPED_TRACE(exec);
    auto withExec = handler;
    withExec.exec = exec;
    const auto expanded = expandedExec(withExec, url);
    ASSERT_TRUE(expanded) << expanded.error();
    EXPECT_EQ(*expanded, argv);
  }
  // Refused in turn: no field code to carry the URL, a quote left open, an unknown code, a lone
  // percent sign at the end, and an empty line.
  for (const std::string exec : {"/opt/ChatGPT", "/opt/ChatGPT \"%u", "/opt/ChatGPT %x %u", "/opt/ChatGPT %", ""}) {
    SCOPED_TRACE(exec);
    auto withExec = handler;
    withExec.exec = exec;
    EXPECT_FALSE(expandedExec(withExec, url));
  }
}

TEST(CodexSchemeHandler, FoundThroughDefaultsAssociationsOrTheCache) {
  TempDir dir;
  // All the search folders lie in the temporary folder, so handlers installed on the machine
  // cannot change the result.
  const std::map<std::string, std::string> env{{"HOME", dir.path().string()},
                                               {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                               {"XDG_CONFIG_DIRS", (dir.path() / "etc").string()},
                                               {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                               {"XDG_DATA_DIRS", (dir.path() / "share").string()}};
  EXPECT_FALSE(schemeHandler("codex", env));
  const fs::path executable = dir.path() / "ChatGPT.app" / "Contents" / "MacOS" / "ChatGPT";
  // An empty file is enough, as the lookup does not run it.
  writeFile(executable, "");
  writeFile(dir.path() / "share" / "applications" / "cached.desktop",
            "[Desktop Entry]\nType=Application\nExec=" + executable.string() + " %u\n");
  // No mimeapps.list exists yet, so this cache is the one place that links the scheme to the
  // entry.
  writeFile(dir.path() / "share" / "applications" / "mimeinfo.cache",
            "[MIME Cache]\nx-scheme-handler/codex=cached.desktop;\n");
  auto cached = schemeHandler("codex", env);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->desktopEntry, dir.path() / "share" / "applications" / "cached.desktop");
  EXPECT_EQ(cached->bundle, dir.path() / "ChatGPT.app");

  // A default wins over the cache; a hidden or missing default is passed over.
  writeFile(dir.path() / "data" / "applications" / "hidden.desktop",
            "[Desktop Entry]\nType=Application\nHidden=true\nExec=/bin/hidden %u\n");
  // The file holds \s, the desktop entry escape for a blank, which must be undone before the line
  // is split into arguments.
  writeFile(dir.path() / "data" / "applications" / "chosen.desktop",
            "[Desktop Entry]\nType=Application\nExec=/opt/chosen\\s%u\n");
  // The list is tried in order: the first name has no file, the second is hidden, the third leaves
  // the applications folder, so the fourth is chosen.
  writeFile(dir.path() / "config" / "mimeapps.list",
            "[Default Applications]\nx-scheme-handler/codex=missing.desktop;hidden.desktop;../x.desktop;chosen.desktop\n");
  auto chosen = schemeHandler("codex", env);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->exec, "/opt/chosen %u");
  // The program lies in no .app folder, so the handler is usable but has no bundle.
  EXPECT_FALSE(chosen->bundle);
  // The scheme must match as a whole, not by its beginning.
  EXPECT_FALSE(schemeHandler("codexx", env));
}

TEST(CodexSchemeHandler, TheApplicationOfABundleIdentifierIsItsDesktopEntrysBundle) {
  TempDir dir;
  const std::map<std::string, std::string> env{{"HOME", dir.path().string()},
                                               {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                               {"XDG_DATA_DIRS", (dir.path() / "share").string()}};
  const fs::path bundle = dir.path() / "ChatGPT.app";
  writeFile(bundle / "Contents" / "MacOS" / "ChatGPT", "");
  EXPECT_FALSE(applicationForBundleIdentifier("com.openai.codex", env));
  // An application id needs no URL field code.
  writeFile(dir.path() / "share" / "applications" / "com.openai.codex.desktop",
            "[Desktop Entry]\nType=Application\nExec=" + (bundle / "Contents" / "MacOS" / "ChatGPT").string() + "\n");
  // The entry's file name already fits, but the bundle states another identifier, and that is
  // enough to refuse it.
  writeFile(bundle / "Contents" / "Info.json", R"({"CFBundleIdentifier": "com.openai.chat"})");
  EXPECT_FALSE(applicationForBundleIdentifier("com.openai.codex", env));
  writeFile(bundle / "Contents" / "Info.json", R"({"CFBundleIdentifier": "com.openai.codex"})");
  EXPECT_EQ(applicationForBundleIdentifier("com.openai.codex", env), bundle);
  // An identifier holding a path finds nothing, even now that the plain one resolves.
  EXPECT_FALSE(applicationForBundleIdentifier("../share/applications/com.openai.codex", env));
}

TEST(CodexLaunch, HandsTheURLToTheHandlerAndTheRouteToTheBundleDetached) {
  TempDir dir;
  const fs::path bundle = dir.path() / "ChatGPT.app";
  recorder(bundle / "Contents" / "MacOS" / "ChatGPT", dir.path() / "record");
  writeFile(bundle / "Contents" / "Info.json",
            R"({"CFBundleIdentifier": "com.openai.codex", "CFBundleExecutable": "ChatGPT"})");
  registerHandler(dir.path() / "data", dir.path() / "config",
                  (bundle / "Contents" / "MacOS" / "ChatGPT").string() + " %u");
  // The launcher is given no environment map, so the process's own variables are changed for this
  // test.
  testing::ScopedEnv dataHome("XDG_DATA_HOME", (dir.path() / "data").string());
  testing::ScopedEnv configHome("XDG_CONFIG_HOME", (dir.path() / "config").string());
  auto launcher = systemCodexLauncher();

  // If a shell ever read this URL, the touch would leave a marker file, which is looked for below.
  const std::string url = "codex://threads/new?path=/w/a b;$(touch " + (dir.path() / "pwned").string() + ")";
  EXPECT_EQ(launcher->applicationForURL(url), bundle);
  const auto opened = launcher->openURL(url);
  ASSERT_TRUE(opened) << opened.error();
  const auto record = awaitFile(dir.path() / "record");
  // Its own session (the session id is its pid), the URL as the one argument.
  EXPECT_EQ(record, std::to_string(*opened) + "\n" + std::to_string(*opened) + "\n" + url + "\n");
  // Checked only after the record has arrived, when the handler has already taken its arguments.
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));

  // A record left from the first launch would satisfy the next wait at once.
  fs::remove(dir.path() / "record");
  const auto launched = launcher->launchBundle(bundle, "codex://threads/new?path=/w");
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(awaitFile(dir.path() / "record"),
            std::to_string(*launched) + "\n" + std::to_string(*launched) + "\ncodex://threads/new?path=/w\n");
  // The reaper takes the ended child: no zombie of ours stays.
  for (int i = 0; i < 200 && fs::exists("/proc/" + std::to_string(*launched)); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*launched)));

  // The executable name comes from the bundle's own file, so one that climbs out of the bundle
  // must not be launched.
  writeFile(bundle / "Contents" / "Info.json", R"({"CFBundleExecutable": "../../../escape"})");
  EXPECT_FALSE(launcher->launchBundle(bundle, "codex://threads/new?path=/w"));
  EXPECT_FALSE(launcher->launchBundle(dir.path() / "Missing.app", "codex://threads/new?path=/w"));
}

}  // namespace
}  // namespace velmora::mac::codex
