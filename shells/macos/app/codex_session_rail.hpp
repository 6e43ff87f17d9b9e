#pragma once
// The Codex session rail beside a project's Overview card: a narrow column of 26-point squares,
// the new-session button on top, one numbered cell per recent session that fits (in the state's
// colours, with its badge), and an overflow menu for the rest. The rail is built from a value of
// what it shows and calls its host only through two actions; it owns only its ordinal registry
// (numbers in creation order that stay while a session stays listed) and the hover and focus of its
// controls. Main thread only.
//
// Each control is a 29-point square widget with its 26-point square at (1, 1): the focus ring
// reaches 1 point outside the square, and the cells' badges 2 points past its bottom right corner.
// Accessibility identifiers are object names; labels, values and hints are the accessible name,
// value and description.

#include <QAbstractButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codex_sessions/codex_session_rail_presentation.hpp"

class QMenu;

namespace velmora::mac {

class OverviewGlyph;

struct CodexSessionRailModel {
  std::string projectName;
  std::string projectRoot;
  std::vector<CodexSessionSummary> sessions;  // in any order
  bool isCreateAvailable = false;
  bool isCreating = false;
  std::optional<std::string> creationFailureMessage;
  std::int64_t maximumSessionSlots = 2;  // below the new-session button
  bool isEnabled = true;                 // the card is actionable
  bool operator==(const CodexSessionRailModel&) const = default;
};

struct CodexSessionRailActions {
  std::function<void(const std::string& projectRoot)> onCreate;
  std::function<void(const CodexSessionSummary&)> onOpen;
};

// The three controls share the square's look: radius 8, an inner border, a brightness lift on hover
// and an accent ring with keyboard focus.
class CodexRailSquare : public QAbstractButton {
 public:
  static constexpr int side = 29;
  explicit CodexRailSquare(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {side, side}; }
  bool isHovered() const { return hovered_; }
  // The square, within the widget.
  static QRectF square() { return {1, 1, 26, 26}; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool hitButton(const QPoint& position) const override;
  // While pressed the content is drawn at 0.78 opacity and 0.97 scale (the square press style).
  void beginPressStyle(QPainter& p) const;
  void drawHoverLift(QPainter& p, bool lifts) const;
  void drawFocusRing(QPainter& p) const;

 private:
  bool hovered_ = false;
};

class CodexSessionRailCell final : public CodexRailSquare {
 public:
  CodexSessionRailCell(std::string projectName, CodexSessionSummary session, std::int64_t ordinal,
                       std::function<void(const CodexSessionSummary&)> onOpen, QWidget* parent = nullptr);
  const CodexSessionSummary& session() const { return session_; }
  std::int64_t ordinal() const { return ordinal_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CodexSessionSummary session_;
  std::int64_t ordinal_;
};

class CodexNewSessionRailButton final : public CodexRailSquare {
 public:
  CodexNewSessionRailButton(const CodexSessionRailModel& model, std::function<void()> onCreate,
                            QWidget* parent = nullptr);
  const CodexNewSessionButtonPresentation& presentation() const { return presentation_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CodexNewSessionButtonPresentation presentation_;
  OverviewGlyph* progress_ = nullptr;
};

class CodexSessionRailOverflowButton final : public CodexRailSquare {
 public:
  CodexSessionRailOverflowButton(const std::string& projectName, std::vector<CodexSessionSummary> sessions,
                                 std::function<std::int64_t(const CodexSessionSummary&)> ordinal,
                                 std::function<void(const CodexSessionSummary&)> onOpen, QWidget* parent = nullptr);
  QMenu* menu() const { return menu_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QMenu* menu_;
};

class CodexSessionRail final : public QWidget {
 public:
  // `model.sessions` also seeds the ordinal registry.
  CodexSessionRail(CodexSessionRailModel model, std::shared_ptr<const CodexSessionRailActions> actions,
                   QWidget* parent = nullptr);
  // Rebuilds the controls only when the value changed; true when it did. A changed session list
  // updates the registry. While the overflow menu is open the rebuild waits until it closes, so a
  // refresh never takes the menu away from under the pointer.
  bool update(CodexSessionRailModel model);
  const CodexSessionRailModel& model() const { return model_; }
  const CodexSessionOrdinalRegistry& ordinalRegistry() const { return registry_; }
  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  // The overflow menu on screen now, if any.
  QMenu* openOverflowMenu() const;
  CodexSessionRailModel model_;
  std::shared_ptr<const CodexSessionRailActions> actions_;
  CodexSessionOrdinalRegistry registry_;
  QVBoxLayout* column_;
  bool rebuildsWhenTheMenuCloses_ = false;
};

}  // namespace velmora::mac
