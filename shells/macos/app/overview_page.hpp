#pragma once
// The Overview tab: every discovered project as its card, in one section per product, with the
// resource totals above all cards or above each section, a "looking for projects" state during the
// first discovery and an empty-state panel when none is known. While the Codex shortcuts are on,
// each card has the rail of its project's Codex sessions beside it, as many cells as the card's
// measured height allows. A refresh reads the store into values; an unchanged value rebuilds no
// widget, and a changed card or rail rebuilds only itself. The page tells the store when it comes
// on screen and leaves it (the Codex sessions refresh only meanwhile).

#include <QScrollArea>
#include <QVBoxLayout>
#include <map>
#include <memory>

#include "codex_session_rail.hpp"
#include "overview_card.hpp"
#include "pages.hpp"

namespace velmora::mac {

// Everything the page shows, read from the store in one pass.
struct OverviewPageInputs {
  std::vector<OverviewProductSection> sections;
  std::map<std::string, OverviewCardModel> cards;  // by entry id
  OverviewResourceTotalsMode resourceTotalsMode = OverviewResourceTotalsMode::overall;
  std::optional<ProcessScanSnapshot> resourceTotalsSnapshot;
  bool showsLightningSwitch = false;
  bool isDiscovering = false;
  // The rails by entry id while the shortcuts are shown (their slots are the page's to set).
  bool showsCodexShortcuts = false;
  std::map<std::string, CodexSessionRailModel> rails;
  static OverviewPageInputs read(AppStore& store);
};

// What the page says and asks beyond the cards: the rails' actions, and when it comes on screen and
// leaves it.
struct OverviewPageActions {
  std::shared_ptr<const CodexSessionRailActions> rail;
  std::function<void(bool visible)> visibilityChanged;
};

class OverviewPage final : public WorkspacePage {
 public:
  // The cards' actions forward to the store's operations.
  OverviewPage(AppStore& store, QWidget* parent);
  OverviewPage(std::shared_ptr<const OverviewCardActions> actions, QWidget* parent, OverviewPageActions page = {});
  ~OverviewPage() override;
  void refresh(AppStore& store) override { present(OverviewPageInputs::read(store)); }
  void present(OverviewPageInputs inputs);
  std::optional<double> naturalContentHeight(int width) const override;
  // The cards and rails by entry id, for tests and the benchmark.
  const std::map<std::string, OverviewProjectCard*>& cards() const { return cards_; }
  const std::map<std::string, CodexSessionRail*>& rails() const { return rails_; }
  int rebuildCount() const { return rebuilds_; }
  std::uint64_t layoutRevision() const override { return layoutRevision_; }

  struct Skeleton {
    std::vector<std::pair<std::string, std::string>> sections;  // id, title
    std::vector<std::vector<std::string>> cardIDs;              // per section
    std::optional<OverviewResourceTotals> overallTotals;
    std::vector<std::optional<OverviewResourceTotals>> sectionTotals;
    bool compactTotals = true;
    bool isDiscovering = false;
    bool showsCodexShortcuts = false;
    bool operator==(const Skeleton&) const = default;
  };

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild(const Skeleton& skeleton, std::map<std::string, OverviewCardModel>& models);
  void buildFrame();
  // The rail's model with the slots the card's last measured height gives (2 before one).
  CodexSessionRailModel sized(const std::string& id, CodexSessionRailModel model) const;
  void updateRails(std::map<std::string, CodexSessionRailModel> models);

  std::shared_ptr<const OverviewCardActions> actions_;
  QWidget* content_;
  QVBoxLayout* stack_;
  std::optional<Skeleton> skeleton_;
  std::map<std::string, OverviewProjectCard*> cards_;
  OverviewPageActions pageActions_;
  std::map<std::string, CodexSessionRail*> rails_;
  std::map<std::string, CodexSessionRailModel> railModels_;
  std::map<std::string, double> cardHeights_;
  int rebuilds_ = 0;
  std::uint64_t layoutRevision_ = 0;
};

}  // namespace velmora::mac
