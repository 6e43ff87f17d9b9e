#pragma once
// A store context of its own for one store controller under test, without a store: the manual
// main actor, user defaults in a temporary folder (which the test may use too), the store's
// change publisher, status, output and alert, and the owner the controller's tasks hold.

#include <memory>
#include <optional>
#include <string>

#include "store/store_context.hpp"
#include "support/mac_test_support.hpp"
#include "support/main_actor.hpp"

namespace velmora::mac::testing {

struct ControllerContext {
  TempDir dir;
  ManualMainActor actor;
  UserDefaults defaults{dir.path() / "prefs.json"};
  ChangePublisher changes;
  Published<std::string> status{changes, ""};
  Published<std::string> output{changes, ""};
  Published<std::optional<ServerActionSafetyAlert>> alert{changes, std::nullopt};
  StoreContext context{actor, defaults, changes, [] { return 0.0; }, StoreEngineLocation{}, nullptr, status, output, alert};
  std::shared_ptr<int> owner = std::make_shared<int>(0);

  ControllerContext() { context.setOwner(owner); }
};

}  // namespace velmora::mac::testing
