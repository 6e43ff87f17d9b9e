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
    return a;
  }();
  return *app;
}

// For a test program that starts Qt WebEngine: the application is destroyed when the last test has
// ended, inside main, since WebEngine shuts its threads down with the application and one left
// running into exit corrupted the heap there. Other programs keep it to the end, so the plugins it
// loaded stay mapped for the leak checker.
inline void destroy_application_after_the_tests() {
  static const bool registered = [] {
    struct Teardown final : ::testing::Environment {
      void TearDown() override { delete &application(); }
    };
    ::testing::AddGlobalTestEnvironment(new Teardown);
    return true;
  }();
  (void)registered;
}

}  // namespace velmora::mac::testing
