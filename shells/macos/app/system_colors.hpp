#pragma once
// The system's named colours as the app paints them, each in its light and its dark variant (the
// separator, control background and window background as AppKit's colours of those names), and the
// colour of a project's server status.

#include <QColor>
#include <QPalette>

#include "overview/project_runtime_status.hpp"

namespace velmora::mac {

enum class SystemColor { gray, orange, green, red, separator, controlBackground, windowBackground };

// The dark variant when the palette's window is dark, so colours follow the appearance.
QColor systemColor(SystemColor color, const QPalette& palette);

QColor color(ProjectRuntimeStatus status, const QPalette& palette);

}  // namespace velmora::mac
