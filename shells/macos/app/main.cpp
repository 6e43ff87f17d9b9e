// VelmoraMac: the desktop app. Decides its build mode, builds its one store, shows its main window
// and tray icon and starts its services. The tray's Quit, Ctrl+Q, SIGTERM and SIGINT (through a
// self-pipe into the event loop) all run the delegate's quit sequence; the app then exits 0.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QSocketNotifier>
#include <chrono>
#include <filesystem>

#include "app_icons.hpp"
#include "appearance_bridge.hpp"
#include "platform/image_decoding/qt_image_decoding.hpp"
#include "codex_desktop_routing.hpp"
#include "devices_clone_pairing_prompt.hpp"
#include "platform/desktop_notifications/freedesktop_notifications.hpp"
#include "platform/logger.hpp"
#include "platform/user_defaults.hpp"
#include "qt_main_actor.hpp"
#include "runner/engine_command_runner.hpp"
#include "server_log_windows.hpp"
#include "settings_view.hpp"
#include "shell.hpp"
#include "shell/app_delegate.hpp"
#include "shell/build_mode.hpp"
#include "shell/launch_at_login_controller.hpp"
#include "shell/legacy_session_retirement.hpp"
#include "shell/single_instance.hpp"
#include "spotlight/spotlight_indexing_controller.hpp"
#include "spotlight_executors.hpp"
#include "support/actor_task.hpp"

extern char** environ;

// For the leak checker of sanitized builds: fontconfig keeps its caches and libdbus its session
// bus buffers until the process ends (the test programs say so too).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
// And the leak check's tracer must not read dynamic TLS blocks through GCC 12's __tls_get_addr
// hook, which mistakes some for ones with an old glibc header and crashes it now and then at exit.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::mac;
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  StoreHost host;
  host.userDefaults =
      std::make_shared<UserDefaults>(UserDefaults::preferencesFile(AppBuildMode::productionBundleIdentifier));
  host.bundle = AppBundle::main();
  host.environment = processEnvironment();
  host.processName = "VelmoraMac";
  host.systemBeep = [] { QApplication::beep(); };
  if (const char* home = std::getenv("HOME")) host.homeDirectory = home;
  std::error_code ec;
  host.currentDirectory = std::filesystem::current_path(ec).string();
  host.desktopNotifications = freedesktopNotificationService();
  host.imageDecoding = std::make_shared<QtImageDecoding>();
  // The desktop's handler for the link (xdg-open here).
  host.openURL = [](const std::string& url) { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };

  const bool stable = AppBuildMode::isStableDistributionBundle(host.bundle);
  const bool localAdHoc = AppBuildMode::isLocalAdHocBundle(host.bundle);
  const auto mode =
      AppBuildMode::runtimeMode(stable, localAdHoc, MacApplicationCodeSignatureValidator::status(host.bundle));
  // Only one production copy per user; a later one brings the first to the front and ends here,
  // before anything is built.
  if (const auto status =
          VelmoraSingleInstanceBootstrap::ensurePrimaryInstance(mode, host.bundle, ::getpid(), host.homeDirectory))
    ::_exit(*status);

  // The hidden login browser's plugin starts Qt WebEngine after the application: it needs this set
  // before.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Velmora");
  QApplication::setQuitOnLastWindowClosed(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
  // The bundle's application icon for every window; without one the desktop's default stays.
  if (const auto& icon = VelmoraAppIcons::cachedApplicationIcon()) QApplication::setWindowIcon(*icon);
  // Kept to the end of the process: a worker whose engine run ended at quit may still post to it after
  // main returns (it is closed by then and drops the work).
  static QtMainActor* const keptMainActor = new QtMainActor(&app);
  QtMainActor& mainActor = *keptMainActor;
  host.actor = &mainActor;
  host.codexWindowRouter = makeDesktopCodexWindowRouter(mainActor, host.systemBeep, host.environment);
  const auto store = mode == AccountRuntimeMode::stableProduction
                         ? makeStableDistributionStore(host)
                         : makeDisabledAccountStore(host, mode == AccountRuntimeMode::localDevelopment);

  // A clone with a peer Mac asks for the code that Mac shows.
  store->setAccountClonePairingPrompt(std::make_shared<QtAccountClonePairingPrompt>());

  // The Spotlight controller: the store hands it validated project roots through a weak link.
  SystemSpotlightExecutors spotlightExecutors;
  SpotlightIndexingController::Configuration spotlightConfiguration;
  spotlightConfiguration.executor = spotlightExecutors.command;
  spotlightConfiguration.projectExclusionExecutor = spotlightExecutors.projectExclusions;
  spotlightConfiguration.isAvailable = SystemSpotlightIndexingCommandExecutor::isAvailable();
  spotlightConfiguration.projectExclusionsAreAvailable =
      SystemSpotlightIndexingCommandExecutor::projectExclusionsAreAvailable();
  const auto spotlight = SpotlightIndexingController::make(mainActor, *host.userDefaults, spotlightConfiguration);
  spotlight->refreshSystemStatus();
  store->spotlightProjectDeletionLifecycleHandler = spotlight;
  if (const auto& roots = store->validatedProjectRoots()) spotlight->setProjectRoots(*roots);

  // The production app retires a production session an earlier local build left in the plain
  // session file; without a production origin there is nothing to retire it at.
  std::shared_ptr<LegacyProductionAccountSessionRetirementController> sessionRetirement;
  if (mode == AccountRuntimeMode::stableProduction) {
    const std::string& origin = AccountProductionOrigin::current();
    if (auto made = LegacyProductionAccountSessionRetirementController::make(
            mainActor, makeAccountClientFactory(AccountOriginAccessPolicy::production),
            origin.empty() ? std::nullopt : std::optional<std::string>(origin)))
      sessionRetirement = *made;
  }

  // Opening at login: the installed app registers itself at its first launch; later launches
  // read what the desktop's settings say.
  auto loginItems = SystemLoginItemService::current(host.bundle, host.environment);
  // The desktop has no Login Items pane: its autostart folder stands for it.
  const std::optional<std::string> autostartFolder =
      loginItems ? std::optional<std::string>(loginItems->autostartFolder()) : std::nullopt;
  LaunchAtLoginController launchAtLogin(*host.userDefaults, std::move(loginItems));
  launchAtLogin.launch();

  // The Settings section observes both controllers.
  SettingsEnvironment settingsEnvironment;
  settingsEnvironment.launchAtLogin = &launchAtLogin;
  settingsEnvironment.spotlight = spotlight;
  settingsEnvironment.openLoginItems = [autostartFolder] {
    if (autostartFolder) revealLoginItemsFolder(*autostartFolder);
  };
  settingsEnvironment.connect();

  // The first window already opens in the chosen appearance, and follows later choices.
  ApplicationAppearanceBridge::apply(store->applicationAppearanceMode());

  StoreBridge bridge(store);
  bridge.onRefresh([&store] { ApplicationAppearanceBridge::apply(store->applicationAppearanceMode()); });
  ServerLogWindowCoordinator serverLogWindows(bridge);
  AppDelegate delegate(mainActor);
  delegate.store = store;
  delegate.closeServerLogWindows = [&serverLogWindows] { serverLogWindows.closeAll(); };
  const auto terminate = [&delegate] {
    delegate.applicationWillTerminate();
    // Straight out of the event loop: quit() would ask the windows first, and the main window
    // answers a close by hiding or by starting this very sequence.
    QCoreApplication::exit(0);
  };
  const auto quit = [&delegate, terminate] {
    if (delegate.applicationShouldTerminate(terminate) == TerminateReply::terminateNow) terminate();
  };
  Shell shell(bridge, SoftwareUpdateController::make(host.bundle), quit, &settingsEnvironment);

  QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [quit] {
    char buffer[16];
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    quit();
  });
  std::unique_ptr<ApplicationSingleInstanceActivationListener> activation;
  std::unique_ptr<QSocketNotifier> activationNotifier;
  if (const auto lease = VelmoraSingleInstanceBootstrap::heldLease()) {
    activation = ApplicationSingleInstanceActivationListener::listen(lease->descriptor());
    if (activation) {
      activationNotifier = std::make_unique<QSocketNotifier>(activation->descriptor(), QSocketNotifier::Read);
      QObject::connect(activationNotifier.get(), &QSocketNotifier::activated, [&activation, &shell] {
        if (!activation->acceptOne()) return;
        Logger("SingleInstance").notice("Another copy asked this one to come to the front");
        shell.openMainWindow(std::nullopt);
      });
    }
  }
  QObject::connect(&app, &QGuiApplication::applicationStateChanged,
                   [&store, &spotlight, &launchAtLogin](Qt::ApplicationState state) {
                     if (state == Qt::ApplicationActive) {
                       spotlight->refreshSystemStatus();
                       launchAtLogin.refresh();
                     }
                     store->setApplicationActive(state == Qt::ApplicationActive);
                   });

  // Services start at launch, whether or not a tray host shows the icon.
  store->startApplicationServicesIfNeeded();
  shell.show();
  if (sessionRetirement) sessionRetirement->start();
  store->setApplicationActive(QGuiApplication::applicationState() == Qt::ApplicationActive);
  QApplication::exec();
  // The loops stopped on the way out (the process polling among them) may still have an engine
  // run whose cancellation has not settled, or one about to start on a worker thread: none may
  // outlive the app, so no run starts any more and each one in flight is ended and reaped.
  EngineCommandRunner::endAllRunsForExit(std::chrono::seconds(5));
  mainActor.close();
  // The tasks left suspended would never be resumed now: their frames go, the store's and those of
  // the controllers beside it alike, and with them the references to the store they hold, so the
  // store ends with main.
  ActorTask::destroyEveryUnfinishedFrameForExit();
  // Preferences are written behind their changes: the last ones reach the file before the app ends.
  host.userDefaults->synchronize();
  return 0;
}
