#pragma once
// The IDE plug-ins screen, presented as a window-modal sheet over a project's page: the catalog of
// the Studio the project opens with, read once through the store; switches that keep a draft and
// ask before dragging dependencies along; Save sends only the difference with the catalog's
// revision and closes the sheet. Rows are built once per catalog; a search or filter only shows
// and hides them, and each icon is decoded once.

#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <map>
#include <memory>

#include "project_config/plugins_screen.hpp"
#include "save_guarded_sheet.hpp"
#include "store/app_store.hpp"
#include "support/actor_task.hpp"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QSplitter;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace velmora::mac {

class OverviewGlyph;

// A plug-in's icon: its decoded image, else the generated tile with its initials.
QPixmap idePluginIconPixmap(const IDEPlugin& plugin, int size, qreal devicePixelRatio);

class IDEPluginsView final : public SaveGuardedSheet {
 public:
  IDEPluginsView(AppStore& store, IdeDiscoveryEntry entry, bool isIDEOpen, QWidget* parent);
  ~IDEPluginsView() override;
  const IDEPluginsScreenModel& model() const { return model_; }
  // How often the list's rows were built (once per loaded catalog).
  std::uint64_t rowBuilds() const { return rowBuilds_; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool isSaving() const override { return model_.isSaving(); }

 private:
  struct Row;
  void loadCatalog();
  void save();
  void render();
  void buildRows();
  void renderRows();
  void renderDetail();
  void renderBanners();
  void confirm();
  const QPixmap& iconFor(const IDEPlugin& plugin, int size);
  static Async<void> loadBody(QPointer<IDEPluginsView> self, AppStore* store, IdeDiscoveryEntry entry,
                              TaskHandle task);
  static Async<void> saveBody(QPointer<IDEPluginsView> self, AppStore* store, IdeDiscoveryEntry entry,
                              IDEPluginChangeRequest request, std::string ideAppPath, TaskHandle task);

  AppStore& store_;
  IdeDiscoveryEntry entry_;
  bool isIDEOpen_;
  IDEPluginsScreenModel model_;
  TaskHandle loadTask_;
  bool loadStarted_ = false;
  std::map<std::pair<std::string, int>, QPixmap> icons_;
  std::vector<std::unique_ptr<Row>> rows_;
  std::uint64_t rowBuilds_ = 0;
  std::optional<std::pair<std::optional<std::string>, std::set<std::string>>> detailShownFor_;

  QLabel* subtitle_;
  QLabel* count_;
  QLineEdit* search_;
  QToolButton* clear_;
  QButtonGroup* filter_;
  QStackedLayout* content_;
  QWidget* loadingPage_;
  QWidget* failedPage_;
  QLabel* failedMessage_;
  QWidget* loadedPage_;
  QWidget* saveError_;
  QLabel* saveErrorText_;
  QWidget* warnings_;
  QToolButton* warningsToggle_;
  QLabel* warningsText_;
  QScrollArea* listScroll_;
  QWidget* listHolder_;
  QVBoxLayout* listLayout_;
  QWidget* empty_;
  QLabel* emptyTitle_;
  QLabel* emptyHint_;
  QScrollArea* detail_;
  QLabel* hint_;
  OverviewGlyph* saving_;
  QPushButton* cancel_;
  QPushButton* save_;
  QPointer<QMessageBox> confirmation_;
};

// Opens the plug-ins sheet of `entry` over `parent`'s window; it deletes itself when closed.
IDEPluginsView* presentIDEPluginsSheet(AppStore& store, const IdeDiscoveryEntry& entry, bool isIDEOpen,
                                       QWidget* parent);

}  // namespace velmora::mac
