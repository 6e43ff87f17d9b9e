// The profile sheet's paths against the plainest tool doing the same work:
// 0. opening the sheet until its Account pane shows the details loaded from the fake account
//    service, against curl's own time of the same GET /v1/account/profile on a kept-alive
//    connection (target <= 1.3x);
// 1. a 24-megapixel JPEG with an orientation tag made into the bounded profile-photo PNG, against
//    ImageMagick's `convert -auto-orient -thumbnail 1024x1024 -strip` (target <= 1.5x);
// 2. 50 MiB in eight files attached to a support request, read within the budget with their
//    previews, against `cat` of the same files to /dev/null (target <= 3x).
// Each pair alternates its two sides; medians are printed with the load average. The scratch files
// are removed at the end.
//
// Run: QT_QPA_PLATFORM=offscreen profile_sheet_bench [rounds] [convert]

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <nlohmann/json.hpp>

#include "../scratch_dir.hpp"
#include "account_client/account_client.hpp"
#include "profile/account_profile_settings_view.hpp"
#include "shell/build_mode.hpp"
#include "support/account_service.hpp"
#include "support/store_harness.hpp"
#include "account/support_attachment_files.hpp"
#include "account_client/profile_photo_image_processor.hpp"
#include "platform/image_decoding/qt_image_decoding.hpp"
#include "profile/support_attachment_platform.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace velmora::mac;
using velmora::mac::testing::isoAfter;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Runs argv with its output to /dev/null; its exit status.
int run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A photo-like 6000 by 4000 JPEG (gradients and noise, so it does not compress to nothing) with an
// EXIF orientation of 6.
std::string photoJPEG(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  std::uint32_t seed = 7;
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>(seed >> 28);
      line[x] = qRgb((x * 255 / width + noise) & 255, (y * 255 / height + noise) & 255, ((x + y) / 40 + noise) & 255);
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(90);
  writer.write(image);
  std::string jpeg(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  const std::string tiff = std::string("MM\x00\x2A\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00", 26);
  const std::string payload = std::string("Exif\x00\x00", 6) + tiff;
  const auto length = static_cast<std::uint16_t>(payload.size() + 2);
  return jpeg.substr(0, 2) + std::string("\xFF\xE1", 2) +
         std::string{static_cast<char>(length >> 8), static_cast<char>(length)} + payload + jpeg.substr(2);
}

// curl's own time_total of each of `count` GETs of `url` on one kept-alive connection.
std::vector<double> curlTimes(const std::string& url, const fs::path& ca, const std::string& token, int count) {
  std::string command = "curl -s --cacert '" + ca.string() + "' -H 'Authorization: Bearer " + token +
                        "' -w '%{time_total}\\n'";
  for (int i = 0; i < count; ++i) command += " '" + url + "' -o /dev/null";
  std::vector<double> times;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    for (double t; std::fscanf(out, "%lf", &t) == 1;) times.push_back(t);
    ::pclose(out);
  }
  return times;
}


// A store signed in through a stored session against the fake; each open of the sheet loads the
// details again (the store's copy is dropped first) and ends when the Account pane shows them.
void sheetOpening(int rounds) {
  using nlohmann::json;
  velmora::mac::testing::FakeAccountService service(
      {{"users", {{{"id", "u1"}, {"email", "ada@example.com"}, {"password", "pw"}, {"first_name", "Ada"}}}},
       {"sessions", {{{"access_token", "at-bench"}, {"refresh_token", "rt-bench"}, {"user", "u1"}}}}});
  const velmora::mac::testing::ScopedEnv trust("SSL_CERT_FILE", service.caFile().string());
  velmora::mac::testing::StoreHarness h;
  auto sessions = std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
  const std::string origin = AccountClient::normalizedBaseURL(service.origin())->absoluteString;
  (void)sessions->writeSession(
      {"at-bench", isoAfter(std::chrono::hours(1)), "rt-bench", isoAfter(std::chrono::hours(720)), std::nullopt, origin});
  auto d = h.dependencies();
  velmora::mac::testing::useAccountService(d, service, sessions);
  h.answer("scan-processes", velmora::mac::testing::scanSnapshotJSON(velmora::mac::testing::nowUnixMilliseconds(), {}));
  auto& store = h.make(std::move(d));
  store.startApplicationServicesIfNeeded();
  h.runUntil([&] { return store.accountAuthState().isAuthenticated(); });
  auto& profile = store.accountProfileSettings();
  h.runUntil([&] { return !profile.isAccountProfileOperationBusy(); });
  std::vector<double> ours;
  for (int i = 0; i < rounds + 1; ++i) {
    profile.accountProfileDetails.set(std::nullopt);
    const auto start = Clock::now();
    auto* sheet = new AccountProfileSettingsView(store, nullptr);
    sheet->show();
    h.runUntil([&] { return profile.accountProfileDetails().has_value() && !profile.isAccountProfileOperationBusy(); });
    sheet->refresh();
    QApplication::processEvents();
    if (sheet->bodyPresentation() != AccountProfileBodyPresentation::details) std::fprintf(stderr, "not loaded\n");
    if (i > 0) ours.push_back(seconds(start));  // the first warms the connection, as curl's first does
    delete sheet;
    h.runUntil([&] { return !profile.isAccountProfileOperationBusy(); });
  }
  // Its two halves apart: the load through the store alone, and building the sheet alone.
  std::vector<double> loads, builds;
  for (int i = 0; i < rounds; ++i) {
    profile.accountProfileDetails.set(std::nullopt);
    auto start = Clock::now();
    profile.loadAccountProfileDetails();
    h.runUntil([&] { return profile.accountProfileDetails().has_value() && !profile.isAccountProfileOperationBusy(); });
    loads.push_back(seconds(start));
    start = Clock::now();
    auto* sheet = new AccountProfileSettingsView(store, nullptr);
    const double built = seconds(start);
    sheet->show();
    QApplication::processEvents();
    builds.push_back(seconds(start));
    if (std::getenv("PROFILE_SHEET_BENCH_DETAIL"))
      std::printf("  built %.2f ms, shown %.2f ms\n", built * 1e3, builds.back() * 1e3);
    delete sheet;
    h.runUntil([&] { return !profile.isAccountProfileOperationBusy(); });
  }
  std::printf("sheet halves: the store's load median %.2f ms, building and showing the sheet median %.2f ms\n",
              median(loads) * 1e3, median(builds) * 1e3);
  auto theirs = curlTimes(service.origin() + "/v1/account/profile", service.caFile(), "at-bench", rounds + 1);
  if (!theirs.empty()) theirs.erase(theirs.begin());
  // And one curl run as a whole: its process, the TCP and TLS handshakes and the GET.
  std::vector<double> whole;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run({"curl", "-s", "--cacert", service.caFile().string(), "-H", "Authorization: Bearer at-bench",
         service.origin() + "/v1/account/profile"});
    whole.push_back(seconds(start));
  }
  std::printf("sheet, opened to the loaded Account pane: ours median %.2f ms; curl's GET on a kept-alive connection "
              "median %.2f ms, ratio %.2f; one whole curl run median %.2f ms, ratio %.2f (target <= 1.3); load %s\n",
              median(ours) * 1e3, median(theirs) * 1e3, median(ours) / median(theirs), median(whole) * 1e3,
              median(ours) / median(whole), loadAverage().c_str());
  h.release();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const std::string convert = argc > 2 ? argv[2] : "/usr/bin/convert";
  sheetOpening(rounds * 3);
  bench::Scratch scratch("velmora-profile-bench");
  const QtImageDecoding decoding;

  // 1. The photo.
  const fs::path photo = scratch.root / "photo.jpg";
  writeFile(photo, photoJPEG(6000, 4000));
  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    const auto png = ProfilePhotoImageProcessor::normalizedPNG(photo, decoding);
    ours.push_back(seconds(start));
    if (!png) {
      std::fprintf(stderr, "normalizedPNG failed\n");
      return 1;
    }
    start = Clock::now();
    if (run({convert, photo.string(), "-auto-orient", "-thumbnail", "1024x1024", "-strip",
             (scratch.root / "convert.png").string()}) != 0) {
      std::fprintf(stderr, "%s failed\n", convert.c_str());
      return 1;
    }
    theirs.push_back(seconds(start));
  }
  std::printf("photo, 24 MP JPEG to the bounded PNG: ours median %.1f ms, convert median %.1f ms, ratio %.2f "
              "(target <= 1.5); load %s\n",
              median(ours) * 1e3, median(theirs) * 1e3, median(ours) / median(theirs), loadAverage().c_str());
  fs::remove(photo);

  // 2. Eight files of 50 MiB in all: two photos (previews made) and six binary files.
  std::vector<fs::path> files;
  std::uint64_t total = 0;
  for (int i = 0; i < 2; ++i) {
    const auto path = scratch.root / ("shot-" + std::to_string(i) + ".jpg");
    writeFile(path, photoJPEG(3000, 2000));
    total += fs::file_size(path);
    files.push_back(path);
  }
  const std::uint64_t rest = SupportFileAttachmentProcessor::maximumTotalBytes - total;
  for (int i = 0; i < 6; ++i) {
    const auto path = scratch.root / ("log-" + std::to_string(i) + ".bin");
    const std::uint64_t size = rest / 6 + (i == 5 ? rest % 6 : 0);
    writeFile(path, std::string(size, static_cast<char>('a' + i)));
    files.push_back(path);
  }
  const auto platform = supportAttachmentPlatform();
  ours.clear();
  theirs.clear();
  std::vector<std::string> cat{"cat"};
  for (const auto& f : files) cat.push_back(f.string());
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    const auto prepared = SupportFileAttachmentProcessor::prepareFiles(
        files, static_cast<std::int64_t>(SupportFileAttachmentProcessor::maximumTotalBytes), platform);
    ours.push_back(seconds(start));
    if (!prepared || !prepared->front().previewPNGData) {
      std::fprintf(stderr, "prepareFiles failed\n");
      return 1;
    }
    start = Clock::now();
    run(cat);
    theirs.push_back(seconds(start));
  }
  // The same batch without previews, to tell the reading from the decoding.
  std::vector<double> reading;
  const SupportFileAttachmentProcessor::Platform plain{platform.mimeType, {}};
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    (void)SupportFileAttachmentProcessor::prepareFiles(
        files, static_cast<std::int64_t>(SupportFileAttachmentProcessor::maximumTotalBytes), plain);
    reading.push_back(seconds(start));
  }
  std::printf("attachments, reading alone: median %.1f ms\n", median(reading) * 1e3);
  std::printf("attachments, 50 MiB in eight files with previews: ours median %.1f ms, cat median %.1f ms, ratio %.2f "
              "(target <= 3); load %s\n",
              median(ours) * 1e3, median(theirs) * 1e3, median(ours) / median(theirs), loadAverage().c_str());
  return 0;
}
