#pragma once
// A project's logo as a square icon or as the faint watermark behind its card, the building
// symbol when it has no logo that is safe to show; decoded images are shared app-wide.

#include <QImage>
#include <QPainter>
#include <QWidget>
#include <optional>

#include "engine_client/ide_discovery_snapshot.hpp"

namespace velmora::mac {

// The decoded logo the entry shows now; none for the building symbol.
std::optional<QImage> projectLogoImage(const IdeDiscoveryEntry& entry);

// The watermark in the bottom trailing corner of `bounds`, drawn by the painter's clip.
void paintProjectWatermark(QPainter& painter, const QRectF& bounds, const IdeDiscoveryEntry& entry, bool dark);

class IDEProjectLogoView final : public QWidget {
 public:
  IDEProjectLogoView(const IdeDiscoveryEntry& entry, int size, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  IdeDiscoveryEntry entry_;
  int size_;
};

}  // namespace velmora::mac
