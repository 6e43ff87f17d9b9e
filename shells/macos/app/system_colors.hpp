#pragma once
// The system's named colours as the app paints them, each in its light and its dark variant, and
// the colour of a project's server status.

#include <QColor>
#include <QPalette>

#include "overview/project_runtime_status.hpp"

namespace velmora::mac {

enum class SystemColor { gray, orange, green, red };

// The dark variant when the palette's window is dark, so colours follow the appearance.
QColor systemColor(SystemColor color, const QPalette& palette);

QColor color(ProjectRuntimeStatus status, const QPalette& palette);

}  // namespace velmora::mac
