#pragma once
// Cancel markers the app writes and removes for engine runs, kept inside one private marker root
// of the user: "$XDG_RUNTIME_DIR/velmora" when the runtime folder is usable, else
// "~/Library/Caches/Velmora/CancelMarkers". Every operation walks from the root with no-follow
// opens and checks that each folder is a real folder owned by this user, so a link planted on the
// way is refused and a removal never reaches beyond the root.

#include <expected>
#include <map>
#include <optional>
#include <string>

namespace velmora::mac {

class CancelMarkerRoot {
 public:
  // The root for this environment (HOME and XDG_RUNTIME_DIR).
  static CancelMarkerRoot forEnvironment(const std::map<std::string, std::string>& environment);
  explicit CancelMarkerRoot(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // A fresh marker path for one run: "<root>/<folder>/<uuid>/cancel".
  std::string makeMarkerPath(const std::string& folder) const;
  // Removes the folder that holds the marker, with everything in it. The folder must lie strictly
  // below the root; a link anywhere on the way, a missing folder or a failed removal is an error
  // (errno text). No marker: nothing happens.
  std::expected<void, std::string> removeCancelFileDirectory(const std::optional<std::string>& markerPath) const;
  // Creates the folder that will hold the marker (and the missing folders on the way, 0700), with
  // the same checks, and writes nothing in it.
  std::expected<void, std::string> reserveMarkerFolder(const std::string& markerPath) const;
  // Writes "cancel\n" (0600, replacing a marker that is there) into a folder below the root, creating
  // the missing folders 0700.
  std::expected<void, std::string> writeCancelMarker(const std::string& markerPath) const;

 private:
  std::string path_;
};

}  // namespace velmora::mac
