#pragma once
// The Devices page: the account's devices (this Mac first) in a sidebar, or a picker when the
// window is narrow, and the selected device's card with its status, version, projects by product,
// transfer identity with this Mac's pairing code, and rename and unlink. While it is on screen it
// asks the store for a fresh device list every 2.5 s and redraws every 5 s so that the times stay
// current; it keeps only its selection and the device order it saw last.

#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <optional>
#include <string>
#include <vector>

#include "pages.hpp"

namespace velmora::mac {

class DevicesPage final : public WorkspacePage {
 public:
  explicit DevicesPage(AppStore& store, QWidget* parent = nullptr);
  void refresh(AppStore& store) override;
  // The page's inputs as a comparable text; a refresh with the same inputs leaves the widgets.
  static std::string inputSignature(const AppStore& store, std::int64_t redrawBucket);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  QWidget* sidebar(const std::vector<struct AccountDevicePresentation>& devices);
  QWidget* deviceCard(const struct AccountDevicePresentation& device);
  void confirmUnlink(const AccountDevice& device);

  AppStore& store_;
  QVBoxLayout* layout_;
  QTimer refreshTimer_;
  QTimer redrawTimer_;
  std::optional<std::string> selectedDeviceID_;
  std::vector<std::string> previousOrderedDeviceIDs_;
  std::string shownSignature_;
  bool wideLayout_ = true;
  std::optional<std::string> renamingDeviceID_;
  bool identityExpanded_ = false;
};

}  // namespace velmora::mac
