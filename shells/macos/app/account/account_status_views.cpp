/*
 * Draws the account window's waiting and retry states with plain widgets: a spinner that animates
 * itself, a centred waiting page and a card with two buttons. The card holds no session state: its
 * constructor wires the two given actions to the buttons, and update() fills in the texts and the
 * busy state. Call update() before showing the card, because until then both labels are empty and
 * the spinner has not been hidden.
 */
#include "account/account_status_views.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "account/account_screen_style.hpp"
#include "overview_controls.hpp"

namespace velmora::mac {

namespace P = OverviewAppearancePalette;

namespace {

// Twelve spokes that fade behind a moving head; at 80 ms a step, one turn takes 960 ms.
class AccountProgressIndicator final : public QWidget {
 public:
  AccountProgressIndicator(int side, QWidget* parent) : QWidget(parent) {
    setFixedSize(side, side);
    setAccessibleName("In progress");
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      step_ = (step_ + 1) % 12;
      update();
    });
  }

 protected:
  // The timer runs only between show and hide, so a hidden spinner causes no repaints.
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // With the origin at the centre, each spoke is the same line and the rotation of 30 degrees
    // places the next one.
    p.translate(width() / 2.0, height() / 2.0);
    const qreal r = width() / 2.0;
    for (int i = 0; i < 12; ++i) {
      // Steps since spoke i was the head; adding 12 keeps the remainder from going negative. At
      // step 3, spoke 3 has age 0 and full opacity, spoke 2 has age 1 (about 0.92) and spoke 4 has
      // age 11 (about 0.15). Dividing by 13 keeps the oldest spoke faintly visible.
      const int age = (step_ - i + 12) % 12;
      p.setPen(QPen(P::withAlpha(P::secondaryLabel(palette()), 1.0 - age / 13.0), std::max(1.5, r / 6),
                    Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
      p.rotate(30);
    }
  }

 private:
  QTimer timer_;
  int step_ = 0;
};

}  // namespace

QWidget* makeAccountProgressIndicator(int side, QWidget* parent) { return new AccountProgressIndicator(side, parent); }

AccountCheckingView::AccountCheckingView(QWidget* parent) : QWidget(parent) {
  setObjectName("account-checking");
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(14);
  column->addStretch(1);
  column->addWidget(makeAccountProgressIndicator(24, this), 0, Qt::AlignHCenter);
  auto* label = new QLabel("Checking account", this);
  QFont headline = label->font();
  headline.setBold(true);
  label->setFont(headline);
  QPalette secondary = label->palette();
  secondary.setColor(QPalette::WindowText, P::secondaryLabel(palette()));
  label->setPalette(secondary);
  column->addWidget(label, 0, Qt::AlignHCenter);
  column->addStretch(1);
}

AccountReconnectView::AccountReconnectView(std::function<void()> retry, std::function<void()> clear, QWidget* parent)
    : QWidget(parent) {
  setObjectName("account-reconnect");
  setAutoFillBackground(true);
  auto* outer = new QVBoxLayout(this);
  outer->addStretch(1);
  auto* card = new QFrame(this);
  card->setObjectName("account-reconnect-card");
  // The 24-pixel margins leave 430 - 48 = 382 for text, the width update() measures with; change
  // them together.
  card->setFixedWidth(430);
  card->setStyleSheet("#account-reconnect-card { background: palette(base); border-radius: 8px; }");
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(5);
  auto* title = new QLabel("Reconnect", card);
  QFont big = title->font();
  big.setPointSizeF(26 * 0.75);
  big.setWeight(QFont::DemiBold);
  title->setFont(big);
  titles->addWidget(title);
  server_ = new QLabel(card);
  QPalette secondary = server_->palette();
  secondary.setColor(QPalette::WindowText, P::secondaryLabel(palette()));
  server_->setPalette(secondary);
  titles->addWidget(server_);
  column->addLayout(titles);
  message_ = new QLabel(card);
  message_->setWordWrap(true);
  message_->setPalette(secondary);
  column->addWidget(message_);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  retry_ = new QPushButton("Retry", card);
  styleAccountPrimaryButton(retry_, 30);
  clear_ = new QPushButton("Clear Local Session", card);
  styleAccountBorderedButton(clear_);
  progress_ = makeAccountProgressIndicator(16, card);
  row->addWidget(retry_);
  row->addWidget(clear_);
  row->addWidget(progress_);
  row->addStretch(1);
  column->addLayout(row);
  outer->addWidget(card, 0, Qt::AlignHCenter);
  outer->addStretch(1);
  // Both actions are called without a check, so the caller must pass callable ones.
  QObject::connect(retry_, &QPushButton::clicked, this, [retry = std::move(retry)] { retry(); });
  QObject::connect(clear_, &QPushButton::clicked, this, [clear = std::move(clear)] { clear(); });
}

void AccountReconnectView::update(const std::string& serverURL, const std::string& message, bool isBusy) {
  serverText_ = QString::fromStdString(serverURL);
  // Cutting the middle keeps both ends of the address readable; the tooltip and the accessible
  // name carry it whole.
  server_->setText(QFontMetrics(server_->font()).elidedText(serverText_, Qt::ElideMiddle, 382));
  server_->setToolTip(serverText_);
  server_->setAccessibleName(serverText_);
  // At most three lines: the rest is cut with an ellipsis.
  const QString full = QString::fromStdString(message);
  const QFontMetrics metrics(message_->font());
  QString shown = full;
  const int limit = metrics.lineSpacing() * 3;
  if (metrics.boundingRect(QRect(0, 0, 382, 10000), Qt::TextWordWrap, shown).height() > limit) {
    // The ellipsis is measured with the text, since it could itself wrap onto a fourth line.
    while (!shown.isEmpty() &&
           metrics.boundingRect(QRect(0, 0, 382, 10000), Qt::TextWordWrap, shown + "\u2026").height() > limit)
      shown.chop(1);
    shown += "\u2026";
  }
  message_->setText(shown);
  message_->setAccessibleName(full);
  retry_->setEnabled(!isBusy);
  clear_->setEnabled(!isBusy);
  progress_->setVisible(isBusy);
}


}  // namespace velmora::mac
