// The detail page's building blocks: the titled section with its header extras, the card's
// colours under both contrasts, the labelled row's icons and its toggle cell's wider hit area, and
// the inline error box.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "projects_help_icon.hpp"
#include "projects_page_widgets.hpp"
#include "qt_application.hpp"

namespace velmora::mac {
namespace {

using namespace projects_page_widgets;
using testing::application;

// Builds the detail page's widgets directly, with no store behind them, and reads back what a user
// or assistive technology meets: object names, accessible names, geometry, colours and checked
// state. Each test calls application() first, since Qt widgets need a QApplication. Icon text goes
// through rowHelp into LabeledRowIcons, which labeledRow turns into a finished row; this lookup
// then finds an icon by object name and gives null when there is none. The layout and click tests
// show a real window and wait for it before measuring or clicking.
ProjectsHoverHelpIcon* icon(QWidget* in, const char* identifier) {
  return in->findChild<ProjectsHoverHelpIcon*>(identifier);
}

TEST(ProjectsSectionViews, RowIconsShowOnlyForTextAndAnnounceTheirDefaults) {
  application();
  const QPalette palette;
  // Text of blanks and line breaks shows no icon; other text is trimmed.
  EXPECT_FALSE(rowHelp(" \n\t ", std::nullopt, {}, "", "", false, false, palette));
  EXPECT_FALSE(rowHelp("\n", std::nullopt, {}, "", "", true, false, palette));

  LabeledRowIcons icons;
  icons.help = rowHelp("  Keeps a compiler warm.\n", std::nullopt, {}, "", "", false, false, palette);
  icons.warning = rowHelp("\n Close the IDE first. ", std::nullopt, {}, "", "", true, false, palette);
  ASSERT_TRUE(icons.help && icons.warning);
  EXPECT_EQ(icons.help->text, "Keeps a compiler warm.");
  // The icons are moved into the row, so they can't be read from here on. The row has no parent,
  // so the unique_ptr deletes it and its child widgets.
  std::unique_ptr<QWidget> row(
      labeledRow("Build Accelerator", ProjectsLabeledRowLayout::standard, std::move(icons), new QCheckBox));
  auto* help = icon(row.get(), "projects-row-information");
  auto* warning = icon(row.get(), "projects-row-warning");
  ASSERT_TRUE(help && warning);
  // Both icons were made with empty names, so the defaults apply: the help icon is named after the
  // row's title, the warning by its own trimmed text.
  EXPECT_EQ(help->accessibleName(), "Build Accelerator information");
  EXPECT_EQ(warning->accessibleName(), "Close the IDE first.");

  // What a caller names is kept.
  LabeledRowIcons named;
  named.help = rowHelp("Help", std::nullopt, {}, "Login information", "ide-login-information", false, false, palette);
  std::unique_ptr<QWidget> namedRow(
      labeledRow("Login", ProjectsLabeledRowLayout::inlineTwoColumnCell, std::move(named), new QCheckBox));
  ASSERT_NE(icon(namedRow.get(), "ide-login-information"), nullptr);
  EXPECT_EQ(icon(namedRow.get(), "ide-login-information")->accessibleName(), "Login information");
  // The caller's identifier replaces the default one, so a search for the default finds nothing.
  EXPECT_EQ(icon(namedRow.get(), "projects-row-information"), nullptr);
}

TEST(ProjectsSectionViews, ASectionsSecondTitleNeedsItsSymbolAndItsControlsMoveUnderTheTitleWhenNarrow) {
  application();
  // Title alone, symbol alone, then both: only the pair brings out the second title, and its
  // separator comes and goes with it.
  for (const auto& [title, symbol, shown] :
       std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, bool>>{
           {"Worker", std::nullopt, false}, {std::nullopt, "gearshape", false}, {"Worker", "gearshape", true}}) {
    PageSectionHeader header;
    header.secondaryTitle = title;
    header.secondarySystemImage = symbol;
    std::unique_ptr<QWidget> section(pageSection("section", "gauge", "Performance", new QWidget, std::nullopt, header));
    EXPECT_EQ(section->findChild<QLabel*>("section-title-separator") != nullptr, shown);
    EXPECT_EQ(section->findChild<QLabel*>("section-secondary-title") != nullptr, shown);
  }

  PageSectionHeader header;
  header.helpText = "Supports MSSQL and H2";
  auto* accessory = new QPushButton("Refresh Everything Now");
  header.accessory = accessory;
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* section = pageSection("section", "cylinder.split.1x2", "Database", new QWidget, std::nullopt, header);
  column->addWidget(section);
  ASSERT_NE(icon(section, "projects-page-section-information"), nullptr);
  EXPECT_EQ(icon(section, "projects-page-section-information")->accessibleName(), "Section information");

  auto* title = section->findChild<QLabel*>("section-title");
  auto* line = section->findChild<QWidget*>("section-header");
  ASSERT_TRUE(title && line);
  // Gives false if the window never takes the width, for instance when its layout's minimum is
  // wider than the width asked for.
  const auto settle = [&](int width) {
    window.resize(width, 200);
    window.show();
    QTest::qWait(1);
    return QTest::qWaitFor([&] { return window.width() == width; });
  };
  ASSERT_TRUE(settle(900));
  // The checks below read the geometry once without waiting, so the header gets time to lay itself
  // out first.
  QTest::qWait(20);
  // Compares in window coordinates, since the two widgets needn't share a parent.
  const auto centreY = [](QWidget* w) { return w->mapTo(w->window(), w->rect().center()).y(); };
  EXPECT_LE(std::abs(centreY(accessory) - centreY(title)), 2) << "room to spare: one line";
  // The point at x = width is one past the button's last pixel, so it equals the header's width
  // exactly when the button is flush right.
  EXPECT_EQ(accessory->mapTo(line, QPoint(accessory->width(), 0)).x(), line->width());

  // Wide enough for either widget alone but not for both side by side: a title of 80 and a button
  // of 180 would give max(140, 220) = 220, short of the 260 they need together.
  ASSERT_TRUE(settle(std::max(title->sizeHint().width() + 60, accessory->sizeHint().width() + 40)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return centreY(accessory) > centreY(title) + 8; }))
      << "narrow: the controls go under";
  EXPECT_EQ(accessory->mapTo(line, QPoint(accessory->width(), 0)).x(), line->width()) << "right-aligned";

  ASSERT_TRUE(settle(900));
  EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(centreY(accessory) - centreY(title)) <= 2; })) << "and back";
}

TEST(ProjectsSectionViews, CardBordersFollowTheContrast) {
  application();
  const QPalette palette;
  const auto standard = ProjectsSurface::look(false, false, palette);
  const auto destructive = ProjectsSurface::look(true, false, palette);
  const auto standardHigh = ProjectsSurface::look(false, true, palette);
  const auto destructiveHigh = ProjectsSurface::look(true, true, palette);
  EXPECT_DOUBLE_EQ(standard.borderWidth, 1);
  EXPECT_DOUBLE_EQ(destructive.borderWidth, 0.65);
  EXPECT_DOUBLE_EQ(standardHigh.borderWidth, 1);
  EXPECT_DOUBLE_EQ(destructiveHigh.borderWidth, 1.2);
  // A standard card's border scales the separator's own alpha, so a separator at 0.5 would give
  // 0.3 here and 0.475 in high contrast. The destructive alphas below are absolute.
  EXPECT_NEAR(standard.border.alphaF(), 0.6 * P::separator(palette).alphaF(), 0.01);
  EXPECT_NEAR(standardHigh.border.alphaF(), 0.95 * P::separator(palette).alphaF(), 0.01);
  EXPECT_NEAR(destructive.border.alphaF(), 0.28, 0.01);
  EXPECT_NEAR(destructiveHigh.border.alphaF(), 0.72, 0.01);
  EXPECT_NEAR(destructive.background.alphaF(), 0.14, 0.01);
}

TEST(ProjectsSectionViews, TheInlineErrorIsOneElementWithItsMessageVerbatim) {
  application();
  // The outer blanks, line break and tab would expose any trimming or collapsing, which rowHelp
  // does to its text but this box must not.
  const QString message = "  Stopped by the engine:\n\tthe outbox is locked  ";
  ProjectsInlineError error("Process refresh failed", message, "projects-process-error");
  EXPECT_EQ(error.objectName(), "projects-process-error");
  EXPECT_EQ(error.accessibleName(), "Process refresh failed");
  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&error);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->text(QAccessible::Value), message);
  EXPECT_EQ(error.message(), message);
  EXPECT_TRUE(error.findChildren<QWidget*>().empty()) << "no children for assistive technology to read apart";
  // A widget without height-for-width answers -1 for both widths, so this strict comparison fails
  // for it too.
  EXPECT_GT(error.heightForWidth(120), error.heightForWidth(600)) << "the message wraps";
}

TEST(ProjectsSectionViews, AToggleCellsSwitchTakesClicksWithinTenPointsAroundIt) {
  application();
  QWidget cell;
  auto* column = new QVBoxLayout(&cell);
  // Margins of 12 leave 44 - 24 = 20 points for the row, the switch's own height. The switch's top
  // is then at y = 12, so the clicks 8 and 11 points above it land at y = 4 and y = 1, both in the
  // cell's padding and not on the row.
  column->setContentsMargins(12, 12, 12, 12);
  auto* box = new QCheckBox;
  column->addWidget(labeledRow("Fast Server Mode", ProjectsLabeledRowLayout::performanceToggleCell, {}, box));
  cell.resize(320, 44);
  cell.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&cell));
  EXPECT_EQ(box->height(), 20);
  const QPoint top = box->mapTo(&cell, QPoint(box->width() / 2, 0));
  // In the cell's padding, 8 points above the switch.
  QTest::mouseClick(&cell, Qt::LeftButton, {}, top - QPoint(0, 8));
  EXPECT_TRUE(box->isChecked());
  // On the row, 6 points left of it.
  QWidget* row = box->parentWidget();
  // The switch is on by now, so a click that is taken turns it off.
  QTest::mouseClick(row, Qt::LeftButton, {}, box->mapTo(row, QPoint(-6, box->height() / 2)));
  EXPECT_FALSE(box->isChecked());
  // 11 points away is outside.
  QTest::mouseClick(&cell, Qt::LeftButton, {}, top - QPoint(0, 11));
  // The switch was already off, so a click wrongly taken would show as checked.
  EXPECT_FALSE(box->isChecked());
  // Repeats the 8-point click that worked above, so the disabled state is the only difference.
  box->setEnabled(false);
  QTest::mouseClick(&cell, Qt::LeftButton, {}, top - QPoint(0, 8));
  EXPECT_FALSE(box->isChecked()) << "a disabled switch takes none";
}

}  // namespace
}  // namespace velmora::mac
