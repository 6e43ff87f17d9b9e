#pragma once
// The one QApplication of the view tests, made on first use and shared by every test file.

#include <gtest/gtest.h>

#include <QApplication>

namespace velmora::mac::testing {

inline QApplication& application() {
  static int argc = 1;
  static char name[] = "mac_views_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // The hidden login browser's plugin starts Qt WebEngine after the application: it needs this
    // set before.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Destroyed when the last test has ended, inside main: Qt WebEngine shuts its threads down with
    // the application, and one left running into exit corrupted the heap there.
    struct Teardown final : ::testing::Environment {
      explicit Teardown(QApplication* application) : application(application) {}
      void TearDown() override { delete application; }
      QApplication* application;
    };
    ::testing::AddGlobalTestEnvironment(new Teardown(a));
    return a;
  }();
  return *app;
}

}  // namespace velmora::mac::testing
