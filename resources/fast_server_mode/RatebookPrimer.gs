package gw.rating.startup

uses gw.api.system.PCConfigParameters
uses gw.api.system.server.ServerUtil
uses gw.rating.rtm.RTMLoadActions
uses gw.rating.rtm.RateBookClusterMessaging

/**
 * Primes the rating caches during server startup. Stages that the asynchronous rating warmup
 * plugin takes over (see AsyncRateBookWarmupStartablePlugin) are left to its background thread;
 * the others run here, in their usual order.
 */
final class RatebookPrimer {

  private construct() {
  }

  static function prime() {
    if (not gw.api.system.PLDependenciesGateway.getRatingModuleEnabled()) {
      return
    }
    var serverId = ServerUtil.getServerId()
    if (serverId != null and serverId.equalsIgnoreCase("batch")) {
      return
    }
    var plan = AsyncRateBookWarmupStartablePlugin.captureStartupWarmupPlan()
    var preload = PCConfigParameters.RateBookPreloadEnabled.Value
    var routinesJar = PCConfigParameters.EnableRateRoutinesJar.Value
    if (preload or routinesJar) {
      if (not plan.DeferRateBookWarmup) {
        RTMLoadActions.primeForAllRateBooks()
      }
    }
    if (not plan.DeferPrimeCostSubtypesWarmup) {
      loadPrimeCostSubtypes()
    }
    if (not plan.DeferRatingSourceWarmup) {
      loadPrimeRatingSources()
    }
    if (gw.api.system.server.ServerModeUtil.isDev() and not plan.DeferDevParameterSetWarmup) {
      RTMLoadActions.primeCachesForAllParameterSets()
    }
    RateBookClusterMessaging.registerMessageListener()
    AsyncRateBookWarmupStartablePlugin.signalSynchronousStartupWarmupCompleted()
  }

  static function loadPrimeCostSubtypes() {
    gw.rating.CostSubtypeCache.Instance.primeAll()
  }

  static function loadPrimeRatingSources() {
    gw.rating.RatingSourceCache.Instance.primeAll()
  }
}
