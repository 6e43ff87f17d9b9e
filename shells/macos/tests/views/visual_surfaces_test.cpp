// The app's icons, title font and shared visual pieces: the trimmed and fitted tray artwork and its
// drawn stand-in, the icon container and the font the build puts in the bundle, the hover
// surface's sizes, disabled look and hover state, and the scroll header's masks and plain form.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QListWidget>
#include <QTest>

#include "app_icons.hpp"
#include "hover_surface.hpp"
#include "progressive_scroll_header.hpp"
#include "qt_application.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;

using testing::application;

// A transparent image with an opaque block; `ratio` pixels per point.
QImage artwork(QSize pixels, QRect block, qreal ratio = 1, int alpha = 255) {
  QImage image(pixels, QImage::Format_ARGB32);
  // A QImage built from a size and format holds uninitialised pixels, so it must be cleared before
  // the block is drawn.
  image.fill(Qt::transparent);
  // QRect::bottom() and right() are inclusive, hence <=: a block at 20 with size 24 paints 20 to
  // 43. A default QRect ends at -1, so neither loop body runs and the image stays transparent.
  for (int y = block.top(); y <= block.bottom(); ++y)
    for (int x = block.left(); x <= block.right(); ++x) image.setPixelColor(x, y, QColor(40, 90, 140, alpha));
  image.setDevicePixelRatio(ratio);
  return image;
}

// Holds an executable but no Resources, so icon and font lookups find nothing. The paths point
// into the caller's directory, which must outlive their use.
AppBundle bundleIn(const testing::TempDir& dir) {
  testing::writeFile(dir.path() / "Velmora.app/Contents/MacOS/VelmoraMac", "x");
  return AppBundle::forExecutable((dir.path() / "Velmora.app/Contents/MacOS/VelmoraMac").string());
}

TEST(AppIcons, VisibleContentIsTrimmedPaddedClippedAndFitted) {
  struct Case {
    const char* what;
    QImage image;
    QRectF visible;
  };
  // Expected rectangles are in points: the block is divided by the pixel ratio, grown by 7 on each
  // side, then clipped to the image. The 20 to 44 block gives 13 to 51, or 38 wide; at two pixels
  // per point it is 10 to 22, giving 3 to 29, or 26 wide. At the edge, 0 to 10 grows to -7 to 17
  // and is cut to 0 to 17.
  const Case cases[] = {
      {"centred block", artwork({64, 64}, {20, 20, 24, 24}), {13, 13, 38, 38}},
      {"padding clipped at the edge", artwork({64, 64}, {0, 2, 10, 10}), {0, 0, 17, 19}},
      {"alpha 48 counts", artwork({64, 64}, {30, 30, 4, 4}, 1, 48), {23, 23, 18, 18}},
      {"alpha 47 does not", artwork({64, 64}, {30, 30, 4, 4}, 1, 47), {}},
      {"two pixels per point", artwork({64, 64}, {20, 20, 24, 24}, 2), {3, 3, 26, 26}},
      {"null image", QImage(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(VelmoraAppIcons::visibleContentRect(c.image, 48, 7), c.visible) << c.what;

  const QRectF square(3, 3, 18, 18);
  EXPECT_EQ(VelmoraAppIcons::aspectFitRect({38, 38}, square), square);
  // The smaller of the two scales wins and the spare room is split evenly: min(18/40, 18/20) =
  // 0.45 gives 18 by 9, moved down by 4.5 from 3 to 7.5. The tall case scales by 0.6 to 6 by 18
  // and moves right by 6.
  EXPECT_EQ(VelmoraAppIcons::aspectFitRect({40, 20}, square), QRectF(3, 7.5, 18, 9));
  EXPECT_EQ(VelmoraAppIcons::aspectFitRect({10, 30}, square), QRectF(9, 3, 6, 18));
  // Nothing visible: the whole artwork goes into the unchanged square.
  EXPECT_EQ(VelmoraAppIcons::aspectFitRect({}, square), square);
}

TEST(AppIcons, TrayIconIsTheFittedArtworkOrADrawnMaskStandIn) {
  application();
  // A wide bar: trimmed to it and its margin, it fills the square's width, centred in its height.
  const QImage drawn = VelmoraAppIcons::menuBarImage(artwork({64, 64}, {7, 27, 50, 10}), 1);
  EXPECT_EQ(drawn.size(), QSize(24, 24));
  // With a margin of 7 the trimmed area is 64 by 24, which scales by 18/64 to 18 by 6.75 and spans
  // y 8.6 to 15.4. The bar itself covers about y 10.6 to 13.4, so row 12 is inside it, row 9 is in
  // the margin and row 4 is above the fitted area.
  const auto alphaAt = [&](int x, int y) { return drawn.pixelColor(x, y).alpha(); };
  EXPECT_EQ(alphaAt(12, 12), 255);  // the bar's centre lands on the icon's centre
  EXPECT_EQ(alphaAt(1, 12), 0);     // nothing outside the 18-point square
  EXPECT_EQ(alphaAt(12, 9), 0);     // the margin kept above the bar
  EXPECT_EQ(alphaAt(12, 4), 0);     // the fitted rectangle is shorter than the square
  EXPECT_EQ(VelmoraAppIcons::menuBarImage(artwork({64, 64}, {7, 27, 50, 10}), 2).size(), QSize(48, 48));
  // Fully transparent artwork still gives a 24-point icon.
  EXPECT_EQ(VelmoraAppIcons::menuBarImage(artwork({64, 64}, {}), 1).size(), QSize(24, 24));

  testing::TempDir dir;
  const auto bundle = bundleIn(dir);
  // Must run before the artwork is written below, while the bundle has none. A mask icon carries
  // its shape in alpha, which lets the system recolour it.
  const QIcon standIn = VelmoraAppIcons::menuBarIcon(bundle);
  EXPECT_TRUE(standIn.isMask());
  EXPECT_EQ(standIn.pixmap(24, 24).toImage().size(), QSize(24, 24));
  EXPECT_EQ(VelmoraAppIcons::applicationIcon(bundle), std::nullopt);

  // QImage::save does not create directories. The same bundle object is then asked again, so the
  // lookup has to notice a file added after an earlier miss.
  fs::create_directories(dir.path() / "Velmora.app/Contents/Resources");
  ASSERT_TRUE(
      artwork({64, 64}, {10, 10, 40, 40})
          .save(QString::fromStdString((dir.path() / "Velmora.app/Contents/Resources/velmora-menu.png").string())));
  EXPECT_FALSE(VelmoraAppIcons::menuBarIcon(bundle).isMask());
  // An unreadable icon file is no icon.
  testing::writeFile(dir.path() / "Velmora.app/Contents/Resources/Velmora.icns", "icns but not really");
  EXPECT_EQ(VelmoraAppIcons::applicationIcon(bundle), std::nullopt);
}

TEST(AppIcons, TheBuiltBundleCarriesItsIconsAndItsFont) {
  application();
  const auto bundle = AppBundle::forExecutable(velmora::mac::testing::macBundleDir() + "/Contents/MacOS/VelmoraMac");
  const auto icon = VelmoraAppIcons::applicationIcon(bundle);
  ASSERT_TRUE(icon.has_value());
  EXPECT_FALSE(icon->isMask());
  EXPECT_TRUE(icon->availableSizes().contains(QSize(256, 256)));
  EXPECT_TRUE(icon->availableSizes().contains(QSize(16, 16)));
  EXPECT_FALSE(VelmoraAppIcons::menuBarIcon(bundle).isMask());

  // The return value shows that the font file loaded; QFont::family() below reports the requested
  // name, whether or not such a font exists.
  EXPECT_TRUE(VelmoraFontCatalog::registerInterRegular(bundle));
  const QFont title = VelmoraFontCatalog::editableProjectTitleFont(true);
  EXPECT_EQ(title.family(), "Inter");
  EXPECT_EQ(title.pointSizeF(), 13);
  testing::TempDir dir;
  EXPECT_FALSE(VelmoraFontCatalog::registerInterRegular(bundleIn(dir)));
  // The argument selects the fallback here: Inter is still registered in the process from the
  // successful call above, and the failed registration does not remove it.
  const QFont fallback = VelmoraFontCatalog::editableProjectTitleFont(false);
  EXPECT_EQ(fallback.family(), QApplication::font().family());
  EXPECT_EQ(fallback.pointSizeF(), 13);
  EXPECT_EQ(fallback.weight(), QFont::Normal);
}

TEST(HoverSurface, SizesAndTheDisabledLookByEnvironment) {
  using S = AppleMailHoverShape;
  using E = AppleMailHoverEffect;
  struct Case {
    S shape;
    E effect;
    QSizeF hit;
    std::optional<QSizeF> surface, hover;
    QSizeF expected;
  };
  // Inset capsules lose 8 in each direction, but their width stays at least 0.76 of the height: 12
  // by 20 gives 15.2, not 4. Inset circles take 0.76 of the shorter side, so 40 by 32 gives 24.32.
  // A surface size replaces the hit size as the base (28 gives 21.28), and a hover size replaces
  // the inset result. The full effect ignores the hover size and uses the surface size, or the hit
  // size without one.
  const Case cases[] = {
      {S::capsule, E::inset, {60, 28}, {}, {}, {52, 20}},
      {S::circle, E::inset, {32, 32}, {}, {}, {24.32, 24.32}},
      {S::circle, E::inset, {40, 32}, {}, {}, {24.32, 24.32}},
      {S::capsule, E::inset, {20, 6}, {}, {}, {12, 0}},  // the height never goes below 0
      {S::capsule, E::inset, {12, 20}, {}, {}, {15.2, 12}},
      {S::circle, E::inset, {32, 32}, {}, QSizeF(24, 24), {24, 24}},
      {S::circle, E::inset, {32, 32}, QSizeF(28, 28), {}, {21.28, 21.28}},
      {S::circle, E::full, {32, 32}, QSizeF(28, 28), QSizeF(24, 24), {28, 28}},
      {S::capsule, E::full, {60, 28}, {}, {}, {60, 28}},
  };
  for (const auto& c : cases) {
    AppleMailHoverSurface::Configuration configuration;
    configuration.shape = c.shape;
    configuration.hoverEffect = c.effect;
    configuration.hitSize = c.hit;
    configuration.surfaceSize = c.surface;
    configuration.hoverSize = c.hover;
    const QSizeF size = AppleMailHoverSurface::currentHoverSize(configuration);
    // A tolerance is needed because products such as 32 × 0.76 are not exact in binary floating
    // point.
    EXPECT_NEAR(size.width(), c.expected.width(), 1e-9) << c.hit.width() << "x" << c.hit.height();
    EXPECT_NEAR(size.height(), c.expected.height(), 1e-9) << c.hit.width() << "x" << c.hit.height();
  }

  using K = AppleMailHoverSurfaceConstants;
  EXPECT_EQ(K::of(ColorScheme::dark, false), (K{0.82, 0.58, 0.75}));
  EXPECT_EQ(K::of(ColorScheme::light, false), (K{0.72, 0.44, 0.75}));
  EXPECT_EQ(K::of(ColorScheme::dark, true), (K{0.96, 0.92, 1.25}));
  EXPECT_EQ(K::of(ColorScheme::light, true), (K{0.96, 0.92, 1.25}));

  AppleMailHoverSurface::Configuration configuration;
  configuration.surfaceOpacity = 0.98;
  configuration.disabledSurfaceOpacity = 0.72;
  // An enabled surface keeps its configured opacity. A disabled one is raised to at least the
  // first constant, so 0.72 becomes 0.82 in dark and 0.96 with increased contrast, and is capped
  // at 1, as the 1.4 case shows.
  EXPECT_EQ(AppleMailHoverSurface::surfaceFillOpacity(configuration, true, K::of(ColorScheme::dark, false)), 0.98);
  EXPECT_EQ(AppleMailHoverSurface::surfaceFillOpacity(configuration, false, K::of(ColorScheme::dark, false)), 0.82);
  EXPECT_EQ(AppleMailHoverSurface::surfaceFillOpacity(configuration, false, K::of(ColorScheme::light, true)), 0.96);
  configuration.disabledSurfaceOpacity = 1.4;
  EXPECT_EQ(AppleMailHoverSurface::surfaceFillOpacity(configuration, false, K::of(ColorScheme::light, false)), 1);

  // A dark theme alone does not mean increased contrast, and an unset theme, passed as null, gives
  // false.
  for (const auto& [theme, increased] : {std::pair<const char*, bool>{nullptr, false},
                                         {"Adwaita:dark", false},
                                         {"HighContrast", true},
                                         {"HighContrastInverse", true}})
    EXPECT_EQ(DisplayAccessibility::fromGtkTheme(theme).increasedContrast, increased) << (theme ? theme : "unset");
}

TEST(HoverSurface, HoverHighlightsOnlyWhileEnabledAndDisablingClearsIt) {
  application();
  QWidget window;
  // A fixed palette keeps the colours compared below independent of the desktop's appearance.
  window.setPalette(ApplicationAppearanceBridge::palette(ColorScheme::light));
  AppleMailHoverSurface::Configuration configuration;
  // With no surface drawn, a changed pixel beside the label can be put down to the hover
  // highlight.
  configuration.drawsSurface = false;
  auto* surface = new AppleMailHoverSurface(configuration, new QLabel("+"), &window);
  window.resize(40, 40);
  window.show();
  int clicks = 0;
  QObject::connect(surface, &QAbstractButton::clicked, [&] { ++clicks; });
  EXPECT_EQ(surface->size(), QSize(32, 32));

  // The event is sent directly, so it is handled before the call returns and does not depend on
  // where the real pointer is.
  const auto enter = [&] {
    QEnterEvent event(QPointF(16, 16), QPointF(16, 16), surface->mapToGlobal(QPointF(16, 16)));
    QApplication::sendEvent(surface, &event);
  };
  // Inside the highlight, beside the label's glyph.
  const auto centre = [&] { return surface->grab().toImage().pixelColor(7, 16); };
  // Taken before any hover, as the baseline for both the highlighted and the disabled look.
  const QColor plain = centre();
  enter();
  EXPECT_TRUE(surface->isHovering());
  EXPECT_NE(centre(), plain);
  QTest::mouseClick(surface, Qt::LeftButton);  // the label does not take the click
  EXPECT_EQ(clicks, 1);

  // No Leave event is sent first, so disabling must itself end the hover and repaint without the
  // highlight.
  surface->setEnabled(false);
  EXPECT_FALSE(surface->isHovering());
  EXPECT_EQ(centre(), plain);
  enter();
  EXPECT_FALSE(surface->isHovering());
  surface->setEnabled(true);
  // Puts the surface back into hover, so that the Leave event has a state to clear.
  enter();
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(surface, &leave);
  EXPECT_FALSE(surface->isHovering());
}

TEST(ScrollHeader, MasksRisingToTheTopAndWhenTheyAreRebuilt) {
  namespace M = VariableBackdropBlurMasks;
  // 511 points tall, so row n stands for 511 − n points above the bottom edge.
  const QImage blur = M::blurMask(511, 68, 443);
  const QImage coverage = M::coverageMask(511);
  ASSERT_EQ(blur.size(), QSize(16, 512));
  // Reads the stored bytes directly: four per pixel, with alpha in the last.
  const auto alpha = [](const QImage& image, int row, int x = 0) { return image.constScanLine(row)[x * 4 + 3]; };
  EXPECT_EQ(alpha(blur, 0), 255);
  // Row 443 is 511 − 443 = 68 points up, the transition height passed in, and 0.18 × 255 = 45.9
  // rounds to 46.
  EXPECT_EQ(alpha(blur, 443), 46);  // 18 % at the transition height
  EXPECT_EQ(alpha(blur, 511), 0);
  EXPECT_EQ(alpha(blur, 443, 15), 46);     // one value across a row
  EXPECT_EQ(blur.constScanLine(0)[0], 0);  // colour stays 0
  // Row 503 is 8 points up, and 8/16 × 255 = 127.5 rounds to 128; row 495 is 16 points up and
  // already fully opaque.
  EXPECT_EQ(alpha(coverage, 503), 128);    // half way through the lowest 16 points
  EXPECT_EQ(alpha(coverage, 495), 255);
  EXPECT_EQ(alpha(coverage, 511), 0);

  using G = VariableBackdropBlurView::MaskGeometry;
  EXPECT_EQ(VariableBackdropBlurView::maskGeometry(0, 0, 68), std::nullopt);  // no height, no masks
  // The second argument is the height the masks were last built for; when it equals the current
  // height, there is nothing to rebuild.
  EXPECT_EQ(VariableBackdropBlurView::maskGeometry(200, 200, 68), std::nullopt);
  // The pair is the transition height and the remainder, 200 − 68 = 132. The transition is limited
  // to the view's height and both parts stay at least 1, so a height of 40 gives 40 and 1, and a
  // transition of 0 gives 1 and 199.
  EXPECT_EQ(VariableBackdropBlurView::maskGeometry(200, 150, 68), (G{68, 132}));
  EXPECT_EQ(VariableBackdropBlurView::maskGeometry(40, 0, 68), (G{40, 1}));
  EXPECT_EQ(VariableBackdropBlurView::maskGeometry(200, 0, 0), (G{1, 199}));

  application();
  VariableBackdropBlurView view(68);
  view.setTransitionHeight(80);
  // Zero matters because maskGeometry skips a view whose height has not changed; a kept height
  // would leave masks for the old transition in place.
  EXPECT_EQ(view.maskHeight(), 0);  // a new transition height forces new masks
  EXPECT_TRUE(view.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(ScrollHeader, PlainColumnUnlessTheBlurCanBeShown) {
  // The one combination that allows the blur; each line below flips a single argument, and any one
  // of them is enough to refuse it.
  EXPECT_TRUE(ProgressiveScrollHeader::usesBackdropBlur(false, false, true));
  EXPECT_FALSE(ProgressiveScrollHeader::usesBackdropBlur(true, false, true));
  EXPECT_FALSE(ProgressiveScrollHeader::usesBackdropBlur(false, true, true));
  EXPECT_FALSE(ProgressiveScrollHeader::usesBackdropBlur(false, false, false));
  EXPECT_FALSE(VariableBackdropBlurView::isSupported());

  application();
  auto* header = new QLabel("Header");
  header->setFixedSize(80, 40);
  auto* content = new QListWidget;
  ProgressiveScrollHeader column(header, content, 52);
  column.resize(300, 400);
  column.show();
  // Geometry is read after the window is exposed, once the layout has placed both widgets.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&column));
  // QRect::bottom() is the last row inside the header, so the extra 1 turns the difference into
  // the empty rows between: a 40-point header at 0 ends at 39, and content at 56 leaves 16.
  EXPECT_EQ(content->geometry().top() - header->geometry().bottom() - 1, 16);
  EXPECT_EQ(header->geometry().center().x(), column.rect().center().x());
}

}  // namespace
}  // namespace velmora::mac
