#pragma once
// The sheet of a failed command: what failed, its exit status and output line count, the summary,
// the low-memory start switch when the alert asks for it, the highlights and the retained output;
// Copy Details and Close.

#include <QDialog>

#include "store/app_store.hpp"

namespace velmora::mac {

class FailureDetailsSheet final : public QDialog {
 public:
  FailureDetailsSheet(AppStore& store, const ServerActionSafetyAlert& alert, QWidget* parent);
  const std::string& alertID() const { return alertID_; }

 private:
  std::string alertID_;
};

}  // namespace velmora::mac
