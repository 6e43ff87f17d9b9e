package gw.rating.startup

uses gw.api.system.PCConfigParameters
uses gw.api.system.server.ServerUtil
uses gw.api.util.Logger
uses gw.api.plugin.PluginParameter
uses gw.api.startable.GosuStartablePluginBase
uses gw.plugin.InitializablePlugin
uses gw.plugin.Plugins
uses gw.rating.rtm.RTMLoadActions
uses java.lang.Thread
uses java.util.Map

/**
 * Runs the rating warm-up that PolicyCenter would otherwise do during startup on one background
 * thread, after the server has reached its startup safe point.
 *
 * RatebookPrimer asks this plugin, before it primes anything, which stages it may defer
 * (captureStartupWarmupPlan). When the synchronous part of startup is done
 * (signalSynchronousStartupWarmupCompleted), the deferred stages run here in their usual order:
 * rating routines, prime cost subtypes, prime rating sources and, in Dev mode, the parameter-set
 * caches, which always stay the last stage.
 *
 * Nothing is deferred on a batch server, outside Dev mode unless enableInProd is set, or when the
 * AsyncRateBookWarmupPlugin registry entry is disabled: startup then primes everything itself, as
 * it always did.
 */
@PluginParameter(:name = "delaySeconds", :type = Integer, :helpText = "Seconds to wait after startup before warming up")
@PluginParameter(:name = "enableInProd", :type = Boolean, :helpText = "Also defer warm-up outside Dev mode")
@PluginParameter(:name = "deferRateBookWarmup", :type = Boolean, :helpText = "Defer loading the rating routines")
@PluginParameter(:name = "deferPrimeCostSubtypesWarmup", :type = Boolean, :helpText = "Defer priming cost subtypes")
@PluginParameter(:name = "deferRatingSourceWarmup", :type = Boolean, :helpText = "Defer priming rating sources")
@PluginParameter(:name = "deferDevParameterSetWarmup", :type = Boolean, :helpText = "Defer the Dev parameter-set caches")
class AsyncRateBookWarmupStartablePlugin extends GosuStartablePluginBase implements InitializablePlugin {

  static final var PLUGIN_NAME = "AsyncRateBookWarmupPlugin"
  static final var THREAD_NAME = "AsyncRatingWarmup"
  static final var LOG = Logger.forCategory("AsyncRatingWarmup")

  /**
   * Which stages startup left to the background thread. Filled once, by
   * captureStartupWarmupPlan(), before RatebookPrimer primes anything.
   */
  static class StartupWarmupPlan {
    var _deferRateBookWarmup : boolean as DeferRateBookWarmup
    var _deferPrimeCostSubtypesWarmup : boolean as DeferPrimeCostSubtypesWarmup
    var _deferRatingSourceWarmup : boolean as DeferRatingSourceWarmup
    var _deferDevParameterSetWarmup : boolean as DeferDevParameterSetWarmup

    property get AnythingDeferred() : boolean {
      return DeferRateBookWarmup or DeferPrimeCostSubtypesWarmup or DeferRatingSourceWarmup
          or DeferDevParameterSetWarmup
    }
  }

  static var _instance : AsyncRateBookWarmupStartablePlugin
  static var _plan : StartupWarmupPlan
  static var _synchronousWarmupCompleted = false
  static var _worker : Thread
  static final var LOCK = new Object()

  var _delaySeconds = 15
  var _enableInProd = false
  var _deferRateBookWarmup = true
  var _deferPrimeCostSubtypesWarmup = true
  var _deferRatingSourceWarmup = true
  var _deferDevParameterSetWarmup = true
  var _started = false
  var _stopRequested = false

  construct() {
  }

  override property set Parameters(params : Map<Object, Object>) {
    if (params.containsKey("delaySeconds")) {
      _delaySeconds = parseInteger(params.get("delaySeconds"), _delaySeconds)
    }
    if (params.containsKey("enableInProd")) {
      _enableInProd = parseBoolean(params.get("enableInProd"), _enableInProd)
    }
    if (params.containsKey("deferRateBookWarmup")) {
      _deferRateBookWarmup = parseBoolean(params.get("deferRateBookWarmup"), _deferRateBookWarmup)
    }
    if (params.containsKey("deferPrimeCostSubtypesWarmup")) {
      _deferPrimeCostSubtypesWarmup = parseBoolean(params.get("deferPrimeCostSubtypesWarmup"),
          _deferPrimeCostSubtypesWarmup)
    }
    if (params.containsKey("deferRatingSourceWarmup")) {
      _deferRatingSourceWarmup = parseBoolean(params.get("deferRatingSourceWarmup"), _deferRatingSourceWarmup)
    }
    if (params.containsKey("deferDevParameterSetWarmup")) {
      _deferDevParameterSetWarmup = parseBoolean(params.get("deferDevParameterSetWarmup"),
          _deferDevParameterSetWarmup)
    }
    if (_delaySeconds < 0) {
      _delaySeconds = 0
    }
  }

  override function start(handler : StartablePluginCallbackHandler, serverStarting : boolean) {
    using (LOCK as IMonitorLock) {
      _instance = this
      _started = true
      _stopRequested = false
    }
  }

  override function stop(serverStopping : boolean) {
    var worker : Thread = null
    using (LOCK as IMonitorLock) {
      _stopRequested = true
      _started = false
      worker = _worker
      _worker = null
      if (_instance == this) {
        _instance = null
      }
    }
    if (worker != null) {
      worker.interrupt()
      try {
        worker.join()
      } catch (e : InterruptedException) {
        Thread.currentThread().interrupt()
      }
    }
  }

  override property get State() : StartablePluginState {
    return _started ? StartablePluginState.Started : StartablePluginState.Stopped
  }

  /**
   * Called by RatebookPrimer before it primes anything. Each stage is deferred only when it is
   * enabled and this plugin has started; the result is kept for the background thread.
   */
  static function captureStartupWarmupPlan() : StartupWarmupPlan {
    using (LOCK as IMonitorLock) {
      var plan = new StartupWarmupPlan()
      var plugin = _instance
      if (plugin != null and plugin._started and plugin.warmupEnabled()) {
        var devMode = gw.api.system.server.ServerModeUtil.isDev()
        // Deferring the rating routines only helps while startup would have preloaded them.
        plan.DeferRateBookWarmup = plugin._deferRateBookWarmup
            and PCConfigParameters.RateBookPreloadEnabled.Value
            and not PCConfigParameters.EnableRateRoutinesJar.Value
        plan.DeferPrimeCostSubtypesWarmup = plugin._deferPrimeCostSubtypesWarmup
        plan.DeferRatingSourceWarmup = plugin._deferRatingSourceWarmup
        plan.DeferDevParameterSetWarmup = devMode and plugin._deferDevParameterSetWarmup
        if (devMode and not plan.DeferDevParameterSetWarmup) {
          // Parameter sets stay the last stage: nothing may run after them on the worker.
          plan.DeferRateBookWarmup = false
          plan.DeferPrimeCostSubtypesWarmup = false
          plan.DeferRatingSourceWarmup = false
        }
      }
      _plan = plan
      return plan
    }
  }

  /**
   * Called by RatebookPrimer once the synchronous part of startup is done; schedules the deferred
   * stages, if there are any.
   */
  static function signalSynchronousStartupWarmupCompleted() {
    using (LOCK as IMonitorLock) {
      _synchronousWarmupCompleted = true
      var plugin = _instance
      if (plugin != null and _plan != null and _plan.AnythingDeferred) {
        plugin.scheduleWarmup(_plan)
      }
    }
  }

  private function warmupEnabled() : boolean {
    if (not gw.api.system.PLDependenciesGateway.getRatingModuleEnabled()) {
      return false
    }
    var serverId = ServerUtil.getServerId()
    if (serverId != null and serverId.equalsIgnoreCase("batch")) {
      return false
    }
    if (not gw.api.system.server.ServerModeUtil.isDev() and not _enableInProd) {
      return false
    }
    return Plugins.isEnabled(PLUGIN_NAME)
  }

  // At most one worker per server; a second signal while one runs changes nothing.
  private function scheduleWarmup(plan : StartupWarmupPlan) {
    if (_worker != null or _stopRequested) {
      return
    }
    var delayMillis = _delaySeconds * 1000L
    var worker = new Thread(\-> runWarmup(plan, delayMillis), THREAD_NAME)
    worker.Daemon = true
    _worker = worker
    worker.start()
  }

  private function runWarmup(plan : StartupWarmupPlan, delayMillis : long) {
    try {
      Thread.sleep(delayMillis)
      if (plan.DeferRateBookWarmup and not stopRequested()) {
        timeStage("rating routines", \-> RTMLoadActions.loadRatingRoutines())
      }
      if (plan.DeferPrimeCostSubtypesWarmup and not stopRequested()) {
        timeStage("prime cost subtypes", \-> RatebookPrimer.loadPrimeCostSubtypes())
      }
      if (plan.DeferRatingSourceWarmup and not stopRequested()) {
        timeStage("prime rating sources", \-> RatebookPrimer.loadPrimeRatingSources())
      }
      if (plan.DeferDevParameterSetWarmup and not stopRequested()) {
        timeStage("Dev parameter sets", \-> RTMLoadActions.primeCachesForAllParameterSets())
      }
    } catch (e : InterruptedException) {
      LOG.info("Asynchronous rating warmup stopped before it completed")
    } catch (e : Throwable) {
      LOG.error("Asynchronous rating warmup failed", e)
    } finally {
      using (LOCK as IMonitorLock) {
        if (_worker == Thread.currentThread()) {
          _worker = null
        }
      }
    }
  }

  private function stopRequested() : boolean {
    using (LOCK as IMonitorLock) {
      return _stopRequested or Thread.currentThread().Interrupted
    }
  }

  private function timeStage(label : String, stage : block()) {
    var started = System.nanoTime()
    stage()
    var seconds = (System.nanoTime() - started) / 1000000000.0
    LOG.info("Asynchronous rating warmup of " + label + " took " + seconds + " s")
  }

  private static function parseInteger(value : Object, fallback : int) : int {
    try {
      return value == null ? fallback : Integer.parseInt(value.toString().trim())
    } catch (e : NumberFormatException) {
      return fallback
    }
  }

  private static function parseBoolean(value : Object, fallback : boolean) : boolean {
    if (value == null) {
      return fallback
    }
    var text = value.toString().trim()
    if (text.equalsIgnoreCase("true")) {
      return true
    }
    if (text.equalsIgnoreCase("false")) {
      return false
    }
    return fallback
  }
}
