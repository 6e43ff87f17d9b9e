#pragma once
// The Devices page: the account's devices (this Mac first) in a sidebar, or a picker when the
// window is narrow, and the selected device's card with its status, version, projects by product,
// transfer identity with this Mac's pairing code, rename and unlink, a snapshot request to another
// device and its latest result. While it is on screen it asks the store for a fresh device list
// every 2.5 s and redraws every 5 s so that the times stay
// current; it keeps only its selection and the device order it saw last.

#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devices_page/device_presentation.hpp"
#include "pages.hpp"

namespace velmora::mac {

// One device's projects by product, painted as one widget: sections with their product name, and
// a row per project with its title, Application, size and status (a page of devices with twenty
// projects each would otherwise build a hundred labels per redraw).
class DeviceProjectList final : public QWidget {
 public:
  explicit DeviceProjectList(std::vector<AccountDeviceProjectSection> sections, QWidget* parent = nullptr);
  const std::vector<AccountDeviceProjectSection>& sections() const { return sections_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<AccountDeviceProjectSection> sections_;
};

class DevicesPage final : public WorkspacePage {
 public:
  explicit DevicesPage(AppStore& store, QWidget* parent = nullptr);
  void refresh(AppStore& store) override;
  // The page's inputs; a refresh with the same inputs leaves the widgets alone.
  struct Inputs {
    std::vector<AccountDevice> devices;
    std::optional<std::string> currentDeviceID;
    bool busy = false;
    AccountDeviceConnectionState state = AccountDeviceConnectionState::inactive;
    std::optional<std::string> actionError, serviceError;
    std::set<std::string> renaming, unlinking;
    std::optional<std::string> pairingCode;
    std::vector<AccountDeviceCloneRequest> cloneRequests = {};
    std::map<std::string, std::string> cloneMessages = {};
    std::set<std::string> cloneBusy = {};
    std::map<std::string, ProjectCloneProgressState> cloneProgress = {};
    std::set<std::string> actionPending = {};
    std::map<std::string, std::string> actionMessages = {};
    bool operator==(const Inputs&) const = default;
    static Inputs of(const AppStore& store);
  };

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild(std::optional<Inputs> inputs = std::nullopt);
  QWidget* sidebar(const std::vector<struct AccountDevicePresentation>& devices);
  QWidget* deviceCard(const struct AccountDevicePresentation& device);
  void confirmUnlink(const AccountDevice& device);

  AppStore& store_;
  QVBoxLayout* layout_;
  QTimer refreshTimer_;
  QTimer redrawTimer_;
  std::optional<std::string> selectedDeviceID_;
  std::vector<std::string> previousOrderedDeviceIDs_;
  std::optional<Inputs> shown_;
  // The sidebar is kept while its rows read the same.
  QWidget* sidebar_ = nullptr;
  std::string sidebarKey_;
  bool wideLayout_ = true;
  std::optional<std::string> renamingDeviceID_;
  bool identityExpanded_ = false;
  bool rebuildAfterRelease_ = false;
  std::set<std::string> expandedCloneIdentityIDs_;
};

}  // namespace velmora::mac
