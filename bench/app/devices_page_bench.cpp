// The Devices page with 50 devices of 20 projects each, offscreen, over a store on the fake
// engine: one fetched list merged into the store's list, the page's presentation built and the
// page rebuilt and painted, all on the main thread (target under 16 ms). Each round changes every
// device's last-seen time and session receipt, so nothing is skipped as unchanged.
// Run: QT_QPA_PLATFORM=offscreen devices_page_bench [rounds]. The median and the worst are printed.

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices_page.hpp"
#include "devices_page/device_presentation.hpp"
#include "support/store_harness.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;

// The minute comes from the round and the second from the round plus the offset, each modulo 60:
// round 61 with offset 5 gives 10:01:06. For one device, two consecutive rounds therefore never
// give the same text, which is what makes every merge see a change.
std::string stamp(int round, int offset) {
  char text[40];
  std::snprintf(text, sizeof text, "2026-01-01T10:%02d:%02d.000Z", (round / 60) % 60, (round + offset) % 60);
  return text;
}

std::vector<AccountDevice> fetched(int round) {
  std::vector<AccountDevice> devices;
  for (int d = 0; d < 50; ++d) {
    // The number added to d has twelve digits, so it fills the last group of a UUID-shaped id. Ids
    // stay the same from round to round, so later lists update the same 50 devices. Only device 0
    // is marked current.
    AccountDevice device{.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + d),
                         .displayName = "Mac " + std::to_string(d), .platform = "macos", .appVersion = "2.4.1 (118)",
                         .lastSeenAt = stamp(round, d), .current = d == 0};
    AccountDeviceSession session{.active = true, .displayName = device.displayName, .capturedAt = stamp(round, d),
                                 .receivedAt = stamp(round, d)};
    // d * 100 + p keeps ids distinct across devices because p stays below 20: device 3, project 7
    // ends in 307. Projects 0, 3, 6 and so on are running, 7 of the 20.
    for (int p = 0; p < 20; ++p)
      session.ideInstances.push_back({.id = "ide-" + std::to_string(1000000000000000 + d * 100 + p),
                                      .title = "Project " + std::to_string(p), .product = p % 2 ? "PolicyCenter" : "ClaimCenter",
                                      .applicationName = "app", .usedBytes = 1'000'000'000ULL * p, .active = p % 3 == 0,
                                      .status = p % 3 == 0 ? "running" : "stopped",
                                      .titleSemantics = AccountDeviceIDEInstance::customOrFallbackTitleSemantics});
    device.session = std::move(session);
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 60;
  testing::StoreHarness h;
  h.make();
  auto& devices = h.store->accountDeviceServices();
  DevicesPage page(*h.store);
  page.resize(1293, 900);
  page.show();
  // Handles the events that showing the page queued, so the first round is not charged for them.
  QApplication::processEvents();
  std::vector<double> merge, present, redraw, total, build, paint;
  for (int round = 0; round < rounds; ++round) {
    // Built before the clock starts: the cost of making the fixture is not part of any figure.
    const auto list = fetched(round);
    const auto start = Clock::now();
    devices.mergeAccountDeviceList(list, devices.accountDeviceServiceGeneration());
    const auto merged = Clock::now();
    // Built here to be timed by itself; the page is not handed this object, and only its device
    // count is checked below.
    const auto presentation = AccountDevicesPagePresentation::make(
        devices.accountDevices(), devices.currentAccountDeviceID(),
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
    const auto presented = Clock::now();
    const auto signed_ = Clock::now();
    page.refresh(*h.store);
    const auto built = Clock::now();
    // repaint() paints before it returns, whereas update() would only queue the paint and leave it
    // outside the measured span.
    page.repaint();
    const auto drawn = Clock::now();
    if (presentation.totalDeviceCount() != 50) return 1;
    const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    merge.push_back(ms(start, merged));
    present.push_back(ms(merged, presented));
    // Covers rebuild and paint together, so merge, presentation and redraw add up to the total,
    // while the last two reported rows split redraw again.
    redraw.push_back(ms(presented, drawn));
    build.push_back(ms(signed_, built));
    paint.push_back(ms(built, drawn));
    total.push_back(ms(start, drawn));
    QApplication::processEvents();
  }
  // Takes its values by copy because it sorts them; with 60 rounds the median is element 30, the
  // upper of the two middle ones.
  const auto report = [](const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-13s median %.2f ms  worst %.2f ms\n", name, values[values.size() / 2], values.back());
  };
  report("merge", merge);
  report("presentation", present);
  report("redraw", redraw);
  report("total", total);
  report("rebuild", build);
  report("paint", paint);
  return 0;
}
