#pragma once
// The workspace pages under the top bar. Each page reads the store when it refreshes and keeps no
// state of its own; a page whose inputs did not change since its last refresh leaves its widgets
// alone.

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine_client/process_scan_records.hpp"
#include "store/app_store.hpp"

namespace velmora::mac {

// A Unicode stand-in for a system symbol name (the desktop has no symbol font of that kind).
QString symbolGlyph(const std::string& systemImage);

// A titled list of processes, one row each, or the empty card.
class ProcessListWidget final : public QWidget {
 public:
  ProcessListWidget(std::string title, std::string systemImage, QWidget* parent = nullptr);
  void setEntries(const std::vector<ProcessScanEntry>& entries);

 private:
  std::string title_;
  std::string systemImage_;
  std::vector<ProcessScanEntry> entries_;
  bool shown_ = false;
  QVBoxLayout* layout_;
};

class WorkspacePage : public QWidget {
 public:
  using QWidget::QWidget;
  virtual void refresh(AppStore& store) = 0;
  // The height the page's content needs at this width, for a window that follows it.
  virtual std::optional<double> naturalContentHeight(int width) const {
    (void)width;
    return std::nullopt;
  }
  // Changes whenever the page laid out a new set of rows, which can change its natural height.
  virtual std::uint64_t layoutRevision() const { return 0; }
};

struct ProjectsSelectionState;
struct SettingsEnvironment;

// The page for a section. `projectsSelection` keeps the Projects page's selection across pages
// (none: the page keeps its own); `settings` holds the controllers the Settings pages observe.
WorkspacePage* makeWorkspacePage(AppStore::Selection selection, AppStore& store, QWidget* parent,
                                 ProjectsSelectionState* projectsSelection = nullptr,
                                 const SettingsEnvironment* settings = nullptr);

}  // namespace velmora::mac
