/*
 * Turns a colour name or a server status into a concrete colour; a status is first mapped to a
 * named colour, which is then resolved against the palette. Nothing is cached, so a kept result
 * does not follow a later palette change.
 */
#include "system_colors.hpp"

namespace velmora::mac {

QColor systemColor(SystemColor color, const QPalette& palette) {
  // A window of (50, 50, 50) has a lightness of about 0.2 and counts as dark; (236, 236, 236) has
  // about 0.93 and counts as light.
  const bool dark = palette.color(QPalette::Window).lightnessF() < 0.5;
  switch (color) {
    case SystemColor::gray:
      return QColor(142, 142, 147);
    case SystemColor::orange:
      return dark ? QColor(255, 159, 10) : QColor(255, 149, 0);
    case SystemColor::green:
      return dark ? QColor(48, 209, 88) : QColor(52, 199, 89);
    case SystemColor::separator:
      return dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 26);
    case SystemColor::controlBackground:
      return dark ? QColor(30, 30, 30) : QColor(255, 255, 255);
    case SystemColor::windowBackground:
      return dark ? QColor(50, 50, 50) : QColor(236, 236, 236);
    // Red leaves the switch for the final return, which also serves a value outside the
    // enumerators.
    case SystemColor::red:
      break;
  }
  return dark ? QColor(255, 69, 58) : QColor(255, 59, 48);
}

QColor color(ProjectRuntimeStatus status, const QPalette& palette) {
  switch (status) {
    case ProjectRuntimeStatus::stopped:
      return systemColor(SystemColor::gray, palette);
    case ProjectRuntimeStatus::starting:
    case ProjectRuntimeStatus::running:
      return systemColor(SystemColor::orange, palette);
    case ProjectRuntimeStatus::ready:
      return systemColor(SystemColor::green, palette);
    case ProjectRuntimeStatus::failed:
      break;
  }
  return systemColor(SystemColor::red, palette);
}

}  // namespace velmora::mac
