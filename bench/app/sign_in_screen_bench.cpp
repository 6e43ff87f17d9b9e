// The sign-in screen offscreen: a keystroke in the e-mail field to its repaint, the step change
// from the e-mail to the password step (no passkeys here) to its first frame, and the largest legal
// body (65,536 bytes of headings, paragraphs, lists and inline styles) parsed and laid out in the
// document sheet's view (targets: 16 ms at p90, 16 ms at p90, 50 ms). p50 and p90 are printed with
// the load average. The screen reads a fixed signed-out store state.
//
// Run: QT_QPA_PLATFORM=offscreen sign_in_screen_bench [runs]

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "account/auth_view.hpp"
#include "account/legal_documents_view.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

class SignedOut final : public AuthViewStoreLink {
 public:
  AuthStoreView read() const override {
    AuthStoreView view;
    view.accountServerURL = "https://accounts.example.test";
    return view;
  }
  void perform(const AuthStoreCall&) override {}
  void signInWithPasskey(const std::string&, bool, std::function<void()>,
                         std::function<void(PasskeySignInOutcome)> done) override {
    done({PasskeySignInOutcome::Kind::unavailable});
  }
  bool cancelRegistrationContinuationForManualSignIn() override { return true; }
  PasswordRecoveryStoreView passwordRecovery() const override { return {}; }
  void resetPasswordRecoveryFlow() override {}
  void requestPasswordRecovery(const std::string&) override {}
};

std::string largestBody() {
  std::string body;
  for (int section = 1; body.size() < 65'000; ++section) {
    body += "## Section " + std::to_string(section) + "\n\n";
    body += "These terms apply to **Velmora** and its *services*; see [the site](https://www.example.com/s" +
            std::to_string(section) + ") and `settings`.\nA second line joins the paragraph.\n\n";
    body += "- the first point of this section\n- the second point, with _emphasis_\n\n";
  }
  return body.substr(0, 65'535) + "\n";
}

void report(const char* what, const std::vector<double>& samples, double target) {
  std::printf("%-44s p50 %7.2f ms  p90 %7.2f ms  (target %.0f ms at p90)\n", what, percentile(samples, 0.5),
              percentile(samples, 0.9), target);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 40;
  std::vector<double> keystrokes;
  std::vector<double> steps;
  for (int run = 0; run < runs; ++run) {
    AuthView view(std::make_shared<SignedOut>(), AuthenticationFlowState{});
    view.resize(660, 840);
    view.show();
    QApplication::processEvents();
    auto* email = view.findChild<QLineEdit*>("auth-email");
    for (const char c : std::string("user@example.co")) {
      const auto start = Clock::now();
      QTest::keyClick(email, c);
      view.repaint();
      keystrokes.push_back(ms(start));
    }
    QTest::keyClick(email, 'm');
    const auto start = Clock::now();
    QTest::mouseClick(view.findChild<QPushButton*>("auth-primary-action"), Qt::LeftButton);
    QApplication::processEvents();
    view.repaint();
    steps.push_back(ms(start));
    if (!view.findChild<QLineEdit*>("auth-password")) {
      std::fprintf(stderr, "the password step did not show\n");
      return 1;
    }
  }
  const std::string body = largestBody();
  std::vector<double> legal;
  for (int run = 0; run < std::max(3, runs / 4); ++run) {
    AccountLegalMarkdownDocumentView document;
    document.resize(680, 520);
    const auto start = Clock::now();
    document.setBlocks(AccountLegalMarkdownParser::parse(body));
    document.document()->setTextWidth(680 - 48);
    (void)document.document()->size();  // lays the whole body out
    legal.push_back(ms(start));
  }
  double load[3] = {0, 0, 0};
  if (std::ifstream in("/proc/loadavg"); in) in >> load[0] >> load[1] >> load[2];
  report("keystroke in the e-mail field to repaint", keystrokes, 16);
  report("e-mail step to the password step's frame", steps, 16);
  report("65,536-byte legal body parsed and laid out", legal, 50);
  std::printf("body %zu bytes; load average %.2f %.2f %.2f\n", body.size(), load[0], load[1], load[2]);
  return 0;
}
