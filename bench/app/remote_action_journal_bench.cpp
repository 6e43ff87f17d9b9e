// Re-deliveries of one finished remote action answered from the durable journal: the action is
// run once, then delivered again `rounds` times (1,000 by default) through the same once-only
// entry the store uses; each answer is timed, and the operation must never run again. A second
// series does the same on a journal that also holds 1,023 other finished actions (the most it
// keeps), which is what a busy week of remote control leaves. Prints the median, p99 and worst
// time of each series with the load average.
//
// Run: remote_action_journal_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../scratch_dir.hpp"
#include "remote_control/telegram_remote_action_journal.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;

// One creation time for every delivery: a re-delivery is the same action.
const std::int64_t kCreatedAt = TelegramRemoteActionJournal::systemNowUnixMs();

TelegramRemotePendingAction action(const std::string& id) {
  return {.actionID = id,
          .clientID = "client-1",
          .ideID = "ide-0123456789abcdef",
          .applicationName = "Application",
          .action = TelegramRemoteServerAction::start,
          .createdAtUnixMs = kCreatedAt};
}

const TelegramRemoteActionCompletionPayload kFallback{"client-1", TelegramRemoteActionCompletionStatus::failed,
                                                      "Action dispatch was not confirmed."};
const TelegramRemoteActionCompletionPayload kDone{"client-1", TelegramRemoteActionCompletionStatus::accepted,
                                                  "Start accepted by Velmora."};

void series(const char* name, int others, int rounds) {
  bench::Scratch scratch("velmora-journal-bench");
  const TelegramRemoteActionJournal journal((scratch.root / "Notifications").string());
  for (int i = 0; i < others; ++i) {
    if (!journal.claim(action("other-" + std::to_string(i)), kDone)) {
      std::fprintf(stderr, "filling the journal failed\n");
      std::exit(1);
    }
  }
  int runs = 0;
  const auto operation = [&] {
    ++runs;
    return kDone;
  };
  if (!journal.performOnceResolving(action("finished"), kFallback, operation)) std::exit(1);
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const auto answer = journal.performOnceResolving(action("finished"), kFallback, operation);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!answer || !(*answer == kDone)) {
      std::fprintf(stderr, "re-delivery %d was not answered from the journal\n", i);
      std::exit(1);
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s runs of the action: %d (1 expected); median %.3f ms, p99 %.3f ms, worst %.3f ms over %d\n", name,
              runs, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::ifstream load("/proc/loadavg");
  std::stringstream text;
  text << load.rdbuf();
  std::printf("load average: %s", text.str().c_str());
  series("one finished action", 0, rounds);
  series("with 1,023 other actions", 1023, rounds);
  return 0;
}
