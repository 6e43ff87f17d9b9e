#pragma once
// The sign-in screens' link to the app's store: the published account state they read and the
// account operations they start.

#include <memory>

#include "account/auth_view.hpp"
#include "store/app_store.hpp"

namespace velmora::mac {

std::shared_ptr<AuthViewStoreLink> makeStoreAuthLink(AppStore& store);

}  // namespace velmora::mac
