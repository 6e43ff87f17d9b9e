// The main actor on the Qt event loop: work runs on the GUI thread in order, and the actor's end
// takes the work still queued with it, so nothing it queued outlives it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <memory>
#include <thread>
#include <vector>

#include "qt_main_actor.hpp"
#include "views/qt_application.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;

TEST(QtMainActor, RunsPostedWorkInOrderAndDropsAllOnceClosed) {
  auto& app = testing::application();
  QtMainActor actor(&app);
  std::vector<int> ran;
  std::thread([&] { actor.post([&] { ran.push_back(1); }); }).join();
  actor.postAfter(1ms, [&] { ran.push_back(3); });
  actor.post([&] { ran.push_back(2); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return ran.size() == 3; }, 2000));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(actor.isCurrent());

  // Queued, delayed and later work alike is dropped, and what it holds is released.
  auto held = std::make_shared<int>(0);
  actor.post([&, held] { ran.push_back(4); });
  actor.postAfter(1ms, [&, held] { ran.push_back(5); });
  actor.close();
  std::thread([&, held] { actor.post([&, held] { ran.push_back(6); }); }).join();
  QTest::qWait(30);
  EXPECT_EQ(ran.size(), 3u);
  EXPECT_EQ(held.use_count(), 1);
}

// A queued closure can hold the last reference to an owner whose teardown posts again (a store
// joining a worker that hands back its result): the owner goes with the actor, the post is dropped.
TEST(QtMainActor, AnOwnerHeldByQueuedWorkGoesWithTheActor) {
  auto& app = testing::application();
  auto actor = std::make_unique<QtMainActor>(&app);
  bool ownerGone = false, reposted = false;
  struct Owner {
    Owner(QtMainActor& a, bool& g, bool& r) : actor(a), gone(g), reposted(r) {}
    QtMainActor& actor;
    bool& gone;
    bool& reposted;
    ~Owner() {
      std::thread([this] { actor.post([&r = reposted] { r = true; }); }).join();
      gone = true;
    }
  };
  auto owner = std::make_shared<Owner>(*actor, ownerGone, reposted);
  actor->post([owner] {});
  owner.reset();
  EXPECT_FALSE(ownerGone);
  actor.reset();
  EXPECT_TRUE(ownerGone);
  QCoreApplication::processEvents();
  EXPECT_FALSE(reposted);
}

}  // namespace
}  // namespace velmora::mac
