#pragma once
// The signed-out window's two small screens: "Checking account" while the stored session is
// checked, and the reconnect card when the account service cannot be reached but a session is
// stored on this Mac.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>

namespace velmora::mac {

class AccountCheckingView final : public QWidget {
 public:
  explicit AccountCheckingView(QWidget* parent = nullptr);
};

class AccountReconnectView final : public QWidget {
 public:
  AccountReconnectView(std::function<void()> retry, std::function<void()> clear, QWidget* parent = nullptr);
  void update(const std::string& serverURL, const std::string& message, bool isBusy);
  QPushButton* retryButton() const { return retry_; }
  QPushButton* clearButton() const { return clear_; }


 private:
  QLabel* server_;
  QLabel* message_;
  QPushButton* retry_;
  QPushButton* clear_;
  QWidget* progress_;
  QString serverText_;
};

// A small indeterminate spinner.
QWidget* makeAccountProgressIndicator(int side, QWidget* parent = nullptr);

}  // namespace velmora::mac
