/*
 * Builds two controls whose look and texts are settled in the constructor from the state passed
 * in. Neither has a way to take a new state later, so a changed state needs a new widget. A press
 * goes out through the callback given at construction, which may be empty.
 */
#include "projects_controls.hpp"

#include <QHBoxLayout>

#include "overview_controls.hpp"

namespace velmora::mac {

ProjectWebResourcesButton::ProjectWebResourcesButton(ProjectWebResourcesButtonState state, const std::string& projectID,
                                                     std::function<void()> action, QWidget* parent)
    : QPushButton(parent) {
  setObjectName(QString::fromStdString("project-web-resources-" + projectID));
  const auto presentation = webResourcesButtonPresentation(state);
  if (!presentation) {
    hide();
    setEnabled(false);
    return;
  }
  // The leading spaces keep the title clear of the glyph, a child outside any layout that covers x
  // 8 to 24.
  setText("      " + QString::fromStdString(presentation->title));
  auto* glyph = new OverviewGlyph(QString::fromStdString(presentation->systemImage), 11, this);
  glyph->setFixedSize(16, 16);
  // The height hint is asked for after the text is set; a hint of 32 puts the glyph at y 8.
  glyph->move(8, (sizeHint().height() - 16) / 2);
  glyph->setLoading(presentation->isLoading);
  // Inert while loading, so a press during a stop does nothing.
  setEnabled(presentation->isEnabled && !presentation->isLoading);
  setControlTexts(this, {presentation->title, presentation->accessibilityTitle, presentation->accessibilityValue, ""});
  QObject::connect(this, &QPushButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

ServerLaunchProfileSwitch::ServerLaunchProfileSwitch(ServerLaunchProfile profile, const IdeDiscoveryEntry& entry,
                                                     std::function<void(ServerLaunchProfile)> setProfile,
                                                     QWidget* parent)
    : QCheckBox(parent) {
  const bool lightweight = profile.kind() == ServerLaunchProfile::Case::lightweight;
  setObjectName(QString::fromStdString("projects-server-launch-profile-" + entry.id()));
  setChecked(lightweight);
  setControlTexts(this, serverLaunchProfileSwitchTexts(lightweight, entry.displayName()));
  // Connected after setChecked, so showing the initial state writes nothing. The rule compares the
  // new position with the profile at construction and may return no write.
  QObject::connect(this, &QCheckBox::toggled, this, [lightweight, setProfile = std::move(setProfile)](bool on) {
    if (const auto write = serverLaunchProfileWrite(lightweight, on); write && setProfile)
      setProfile(*write ? ServerLaunchProfile::Case::lightweight : ServerLaunchProfile::Case::normal);
  });
}

}  // namespace velmora::mac
