#pragma once
// The output of the Studio launcher (the project's `gwb ... studio`). Its standard output and
// standard error go to two private files, not pipes: Studio, which the launcher starts and which
// inherits them, writes to them for its whole session, long after the launcher and the engine
// have ended, and a pipe would keep `finish` waiting that long and give Studio SIGPIPE once the
// engine is gone. The files are made exclusively (0600) in a fresh 0700 directory under TMPDIR
// (else /tmp) that is removed right after the spawn; the engine keeps read descriptors. Once the
// launcher has ended, `finish` reads each file's first and last 8,192 bytes.

#include <optional>
#include <string>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::commands {

class StudioLauncherOutputCapture {
 public:
  // The two files and their descriptors; fails with the Io error of making them.
  [[nodiscard]] static Result<StudioLauncherOutputCapture> create();

  StudioLauncherOutputCapture(StudioLauncherOutputCapture&&) noexcept = default;
  StudioLauncherOutputCapture& operator=(StudioLauncherOutputCapture&&) noexcept = default;
  ~StudioLauncherOutputCapture();

  // The descriptors the launcher gets as its standard output and standard error.
  int stdout_target() const noexcept { return stdout_write_.get(); }
  int stderr_target() const noexcept { return stderr_write_.get(); }

  // After the spawn: the engine's write descriptors close and the directory goes; the launcher
  // (and whatever it starts) keeps writing to the unlinked files.
  void release_after_spawn() noexcept;

  // "Studio launcher stdout:\n{}" and "Studio launcher stderr:\n{}" for each stream whose
  // trimmed text is not empty, joined by "\n\n" (empty when both are blank). Each stream's text
  // is its first and last 8,192 bytes, with a marker where the middle was dropped. Fails with the
  // Io error of reading.
  [[nodiscard]] Result<std::string> finish() &&;

 private:
  StudioLauncherOutputCapture() = default;
  std::string directory_;
  platform::UniqueFd stdout_write_;
  platform::UniqueFd stderr_write_;
  platform::UniqueFd stdout_read_;
  platform::UniqueFd stderr_read_;
};

// The rendering of `finish` from the two texts.
std::string render_studio_launcher_output(std::string_view stdout_text, std::string_view stderr_text);

}  // namespace velmora::commands
