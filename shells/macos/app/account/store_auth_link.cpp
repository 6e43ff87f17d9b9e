#include "account/store_auth_link.hpp"

namespace velmora::mac {

namespace {

class StoreAuthLink final : public AuthViewStoreLink {
 public:
  explicit StoreAuthLink(AppStore& store) : store_(store) {}

  AuthStoreView read() const override {
    AuthStoreView view;
    view.state = store_.accountAuthState();
    view.accountServerURL = store_.accountServerURL();
    return view;
  }

  // The store's sign-in operations are not part of it yet: nothing is started.
  void perform(const AuthStoreCall&) override {}

  void signInWithPasskey(const std::string&, bool, std::function<void()>,
                         std::function<void(PasskeySignInOutcome)> done) override {
    // No platform passkeys here: the password step follows.
    done({PasskeySignInOutcome::Kind::unavailable});
  }

  bool cancelRegistrationContinuationForManualSignIn() override { return true; }

 private:
  AppStore& store_;
};

}  // namespace

std::shared_ptr<AuthViewStoreLink> makeStoreAuthLink(AppStore& store) { return std::make_shared<StoreAuthLink>(store); }

}  // namespace velmora::mac
