/*
 * Builds log lines as text and puts them in files, so that the tests go through the same parsing
 * as real logs. The line builders return a line without its newline, and the caller adds one when
 * joining or writing lines. A log starts with write, which makes the folders and replaces old
 * content, and grows with append. Timestamps stay texts in the lines, while at turns the same text
 * into the date to compare with.
 */
#pragma once
// The Codex desktop app's files as the tests write them: the five log line kinds of one process,
// dates from timestamp texts, and small file helpers. The tests write these files; the app only
// reads them.

#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "codex_routing/codex_log_window_snapshot.hpp"

namespace velmora::mac::testing::codex {

// The result is dereferenced unchecked, so the text must be one that the log grammar accepts.
inline CodexDate at(const std::string& timestamp) { return *CodexLogLineGrammar::date(timestamp); }

// With no origin given, the window's id also serves as its web contents id.
inline std::string ownerSyncLine(const std::string& ts, std::int64_t window, const std::string& conversation,
                                 const std::string& route, std::int64_t origin = -1) {
  return ts + " info [electron-message-handler] IAB_LIFECYCLE received browser sidebar owner sync windowId=" +
         std::to_string(window) + " conversationId=" + conversation +
         " originWebContentsId=" + std::to_string(origin < 0 ? window : origin) + " ownerRoutePath=" + route;
}
inline std::string rendererLine(const std::string& ts, std::int64_t window, bool visible,
                                std::optional<bool> focused = std::nullopt) {
  std::string line = ts + " info [renderer] rendererWindowAppearance=primary rendererWindowId=" +
                     std::to_string(window) + " rendererWindowVisible=" + (visible ? "true" : "false");
  // With no focus given the field is left out of the line, which is not the same as writing false.
  if (focused) line += std::string(" rendererWindowFocused=") + (*focused ? "true" : "false");
  return line;
}
inline std::string removalLine(const std::string& ts, std::int64_t window) {
  return ts + " info [browser-session-registry] IAB_LIFECYCLE removed browser session window windowId=" +
         std::to_string(window);
}
// Window ids double as web contents ids here: a move from 3 to 5 writes 5 for both new fields and
// 3 for both previous ones.
inline std::string reboundLine(const std::string& ts, const std::string& conversation, std::int64_t from,
                               std::int64_t to) {
  return ts + " info [browser-session-registry] IAB_LIFECYCLE rebound captured session route conversationId=" +
         conversation + " ownerWebContentsId=" + std::to_string(to) + " previousOwnerWebContentsId=" +
         std::to_string(from) + " previousWindowId=" + std::to_string(from) + " windowId=" + std::to_string(to);
}

// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// when this returns.
inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}
// Makes no folders, so the parent has to exist already.
inline void append(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}
// Sets the file's modification time (seconds since 1970).
inline void touch(const std::filesystem::path& path, std::int64_t seconds) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Written in upper case, so a comparison with an id kept in lower case has to fold the case first.
inline const std::string kThread = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
inline const std::string kOtherThread = "11111111-2222-4333-8444-555555555555";
inline const std::string kProvisional = "client-new-thread:99999999-8888-4777-8666-555555555555";

}  // namespace velmora::mac::testing::codex
