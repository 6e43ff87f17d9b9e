#pragma once
// A project's configuration area: the Application and environment pickers (a combo box kept to
// the coordinator's menu and width), the inline port editor, the environment row with the buttons
// of the heap limit and VM arguments sheets, the company name editor, and the Minimal UI Theme
// switch. Every change goes through the store; the views hold only drafts.

#include <QComboBox>
#include <QPointer>
#include <QWidget>
#include <cstdint>

#include "project_config/configuration_menu.hpp"
#include "platform/app_bundle.hpp"
#include "project_config/inline_editors.hpp"
#include "shell/projects_page_model.hpp"

class QLineEdit;
class QLabel;
class QToolButton;

namespace velmora::mac {

class OverviewGlyph;
class ProjectsHoverHelpIcon;

// The native pop-up stand-in: the placeholder a disabled item, sized to the preferred width, its
// accessible name the label and its value the title.
class IDEConfigurationPopUpButton final : public QComboBox {
 public:
  explicit IDEConfigurationPopUpButton(QWidget* parent = nullptr);
  void update(IDEConfigurationMenu description);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // How often the menu's items were replaced (a refresh that changes nothing replaces none).
  std::uint64_t menuBuilds() const { return menuBuilds_; }

 private:
  void chosen(int index);
  void apply(const ConfigurationMenuUpdate& effects);

  IDEConfigurationMenuCoordinator coordinator_{nullptr};
  ConfigurationMenuButton state_;
  IDEConfigurationMenu description_;
  std::uint64_t menuBuilds_ = 0;
  bool applying_ = false;
};

class IDEApplicationPortEditor final : public QWidget {
 public:
  IDEApplicationPortEditor(const std::string& projectID, const std::string& applicationName,
                           std::uint16_t confirmedPort, std::function<void(std::uint16_t)> setPort,
                           QWidget* parent = nullptr);
  ~IDEApplicationPortEditor() override;
  void setInputs(std::uint16_t confirmedPort, bool isEnabled, bool isSaving);
  QLineEdit* field() const { return field_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void commit();
  void render();

  IDEApplicationPortEditorModel model_;
  std::function<void(std::uint16_t)> setPort_;
  QLineEdit* field_;
  OverviewGlyph* spinner_;
  QPointer<ProjectsHoverHelpIcon> warning_;
  QWidget* warningHolder_;
  // The message under the field while the text is no port.
  QLabel* error_;
};

class IDEProjectCompanyNameEditor final : public QWidget {
 public:
  IDEProjectCompanyNameEditor(const IdeDiscoveryEntry& entry, std::function<void(const std::string&)> setCompanyName,
                              QWidget* parent = nullptr);
  ~IDEProjectCompanyNameEditor() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void commitOther();
  void render();

  IdeDiscoveryEntry entry_;
  IDEProjectCompanyNameEditorModel model_;
  std::function<void(const std::string&)> setCompanyName_;
  QToolButton* menuButton_;
  QWidget* otherHolder_;
  QLineEdit* otherField_;
};

// A small sticker image of the app's resources, or a clear 16 by 16 area.
class TelegramInsuranceCompanyStickerIcon final : public QWidget {
 public:
  explicit TelegramInsuranceCompanyStickerIcon(std::string resourceName, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {16, 16}; }
  // The image from the running app's bundle, or from `bundle`; a null pixmap when missing.
  static QPixmap image(const std::string& resourceName);
  static QPixmap image(const std::string& resourceName, const AppBundle& bundle);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string resourceName_;
};

// The Application surface's content: the settings header, the environment row and the company
// line. `parent` presents the sheets.
QWidget* makeApplicationConfiguration(AppStore& store, const ProjectsDetailModel& m);
// The Minimal UI Theme cell's control, with its error line under it when the store holds one.
QWidget* makeMinimalUIThemeSwitch(AppStore& store, const ProjectsDetailModel& m);

}  // namespace velmora::mac
