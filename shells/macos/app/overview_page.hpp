#pragma once
// The Overview tab: every discovered project as its card, in one section per product, with the
// resource totals above all cards or above each section, a "looking for projects" state during the
// first discovery and an empty-state panel when none is known. A refresh reads the store into
// values; an unchanged value rebuilds no widget, and a changed card rebuilds only itself.

#include <QScrollArea>
#include <QVBoxLayout>
#include <map>
#include <memory>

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
  static OverviewPageInputs read(AppStore& store);
};

class OverviewPage final : public WorkspacePage {
 public:
  // The cards' actions forward to the store's operations.
  OverviewPage(AppStore& store, QWidget* parent);
  OverviewPage(std::shared_ptr<const OverviewCardActions> actions, QWidget* parent);
  void refresh(AppStore& store) override { present(OverviewPageInputs::read(store)); }
  void present(OverviewPageInputs inputs);
  std::optional<double> naturalContentHeight(int width) const override;
  // The cards by entry id, for tests and the benchmark.
  const std::map<std::string, OverviewProjectCard*>& cards() const { return cards_; }
  int rebuildCount() const { return rebuilds_; }
  std::uint64_t layoutRevision() const override { return layoutRevision_; }

  struct Skeleton {
    std::vector<std::pair<std::string, std::string>> sections;  // id, title
    std::vector<std::vector<std::string>> cardIDs;              // per section
    std::optional<OverviewResourceTotals> overallTotals;
    std::vector<std::optional<OverviewResourceTotals>> sectionTotals;
    bool compactTotals = true;
    bool isDiscovering = false;
    bool operator==(const Skeleton&) const = default;
  };

 private:
  void rebuild(const Skeleton& skeleton, std::map<std::string, OverviewCardModel>& models);
  void buildFrame();

  std::shared_ptr<const OverviewCardActions> actions_;
  QWidget* content_;
  QVBoxLayout* stack_;
  std::optional<Skeleton> skeleton_;
  std::map<std::string, OverviewProjectCard*> cards_;
  int rebuilds_ = 0;
  std::uint64_t layoutRevision_ = 0;
};

}  // namespace velmora::mac
