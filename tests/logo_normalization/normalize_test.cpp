// normalize-logo over a fixture project's logos directory: the source checks, the routes by
// extension, the SVG refusals, the three corrections at their thresholds on PNGs made here from
// pixel arrays, the seven raster formats and SVG from the committed fixtures, the output's name
// as a cache key and the entries it never replaces, and the report on the built engine.

#include "logo_normalization/normalize.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/engine_run.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logo_normalization {
namespace {

namespace fs = std::filesystem;
using platform::RgbaImage;
using velmora::testing::read_file;
using velmora::testing::write_file;

struct Pixel {
  std::uint8_t r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

RgbaImage filled(std::uint32_t w, std::uint32_t h, Pixel p) {
  RgbaImage image{w, h, {}};
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) image.pixels.insert(image.pixels.end(), {p.r, p.g, p.b, p.a});
  return image;
}
void paint(RgbaImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, Pixel p) {
  for (std::uint32_t y = y0; y <= y1; ++y) {
    for (std::uint32_t x = x0; x <= x1; ++x) std::memcpy(&image.pixels[(y * image.width + x) * 4], &p, 4);
  }
}
Pixel pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  Pixel p{};
  std::memcpy(&p, &image.pixels[(y * image.width + x) * 4], 4);
  return p;
}

std::string error_of(const auto& result) { return result ? std::string("(ok)") : result.error().text(); }

class LogoNormalization : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path logos = root / "modules/configuration/webresources/logos";
  fs::path out = fs::canonical(dir.path()) / "out";

  void SetUp() override { fs::create_directories(logos); }
  fs::path png(std::string_view name, const RgbaImage& image) const {
    write_file(logos / name, *platform::encode_png(image));
    return logos / name;
  }
  Result<LogoNormalizationResult> normalize(const fs::path& logo) const { return normalize_logo({root, logo, out}); }
  RgbaImage output_of(const LogoNormalizationResult& result) const {
    EXPECT_TRUE(result.normalized_logo_path);
    return *platform::decode_raster_image(read_file(*result.normalized_logo_path), platform::RasterCoder::png);
  }
};

TEST_F(LogoNormalization, SourceChecksComeBeforeAnyReading) {
  write_file(logos / "big.heic", std::string(kMaxLogoBytes, 'x'));
  auto exact = normalize(logos / "big.heic");
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->reason, "unsupported_format");
  EXPECT_FALSE(exact->changed);
  EXPECT_EQ(exact->normalized_logo_path, std::nullopt);
  EXPECT_EQ(exact->display_logo_path, (logos / "big.heic").native());
  write_file(logos / "big.heic", std::string(kMaxLogoBytes + 1, 'x'));
  EXPECT_EQ(error_of(normalize(logos / "big.heic")), "logo file exceeds 5242880 bytes");

  const fs::path real = png("real.png", filled(2, 2, {255, 0, 0, 255}));
  fs::create_symlink(real, logos / "link.png");
  EXPECT_EQ(error_of(normalize(logos / "link.png")), "logo path must be a regular non-symlink file");
  fs::create_directories(logos / "dir.png");
  EXPECT_EQ(error_of(normalize(logos / "dir.png")), "logo path must be a regular non-symlink file");
  write_file(root / "modules/configuration/webresources/elsewhere.png", read_file(real));
  EXPECT_EQ(error_of(normalize(logos / ".." / "elsewhere.png")),
            "logo path must be inside the discovered project logos directory");
  fs::create_directories(logos / "brand");
  write_file(logos / "brand/logo", "no extension");
  EXPECT_EQ(normalize(logos / "brand/logo")->reason, "unsupported_format");
  EXPECT_EQ(error_of(normalize(logos / "missing.png")), "io error: No such file or directory (os error 2)");
}

TEST_F(LogoNormalization, TheCorrectionsAtTheirThresholds) {
  // An opaque white background goes and the artwork is cropped out of it.
  RgbaImage image = filled(10, 10, {255, 255, 255, 255});
  paint(image, 3, 3, 6, 6, {200, 0, 0, 255});
  ASSERT_TRUE(apply_logo_corrections(image));
  EXPECT_EQ(image.width, 4u);
  EXPECT_EQ(image.height, 4u);
  EXPECT_EQ(pixel(image, 0, 0), (Pixel{200, 0, 0, 255}));

  struct Case {
    std::uint8_t value;
    std::uint8_t alpha;
  };
  // The near-white steps by the smallest colour value (a centre pixel between two dark ones).
  for (const Case c : {Case{252, 0}, Case{251, 32}, Case{248, 32}, Case{247, 64}, Case{244, 64}, Case{243, 255}}) {
    SCOPED_TRACE(static_cast<int>(c.value));
    RgbaImage border = filled(5, 5, {255, 255, 255, 255});
    paint(border, 2, 2, 2, 2, {c.value, c.value, c.value, 255});
    paint(border, 1, 1, 1, 1, {0, 0, 0, 255});
    paint(border, 3, 3, 3, 3, {0, 0, 0, 255});
    ASSERT_TRUE(apply_logo_corrections(border));
    EXPECT_EQ(pixel(border, 1, 1).a, c.alpha);  // cropped to (1,1)..(3,3): the centre is now (1,1)
  }

  // 80 % of the 16 border pixels near white is enough (13 of them); 75 % is not.
  RgbaImage mostly = filled(5, 5, {255, 255, 255, 255});
  paint(mostly, 0, 0, 2, 0, {0, 0, 0, 255});  // 3 of 16 dark: 81 % white
  ASSERT_TRUE(apply_logo_corrections(mostly));
  RgbaImage less = filled(5, 5, {255, 255, 255, 255});
  paint(less, 0, 0, 3, 0, {0, 0, 0, 255});  // 4 of 16 dark: 75 % white
  EXPECT_FALSE(apply_logo_corrections(less));

  // A white logo on a transparent background turns dark grey, its alpha kept.
  RgbaImage ghost = filled(6, 6, {0, 0, 0, 0});
  paint(ghost, 1, 1, 4, 4, {255, 255, 255, 200});
  ASSERT_TRUE(apply_logo_corrections(ghost));
  EXPECT_EQ(ghost.width, 4u);
  EXPECT_EQ(pixel(ghost, 0, 0), (Pixel{24, 24, 24, 200}));

  // Tight artwork without a white border is left alone.
  RgbaImage tight = filled(3, 3, {10, 20, 30, 255});
  EXPECT_FALSE(apply_logo_corrections(tight));
}

TEST_F(LogoNormalization, EveryFormatAndTheCacheName) {
  for (const char* name : {"logo.jpg", "logo.bmp", "logo.tiff", "logo.webp", "logo.gif", "logo.ico", "logo.svg"}) {
    fs::copy_file(velmora::testing::fixture_dir() / "logos" / name, logos / name);
  }
  struct Case {
    const char* name;
    std::uint32_t width, height;
    Pixel corner;
  };
  // The GIF's first frame (red, not the blue second); the icon's larger entry (the small one is plain green).
  for (const Case c : {Case{"logo.bmp", 4, 4, {255, 0, 0, 255}}, Case{"logo.tiff", 4, 4, {255, 0, 0, 255}},
                       Case{"logo.webp", 4, 4, {255, 0, 0, 255}}, Case{"logo.gif", 4, 4, {255, 0, 0, 255}},
                       Case{"logo.ico", 16, 16, {255, 0, 0, 255}}, Case{"logo.svg", 4, 4, {0, 0, 255, 255}}}) {
    SCOPED_TRACE(c.name);
    auto result = normalize(logos / c.name);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->reason, "normalized");
    const RgbaImage written = output_of(*result);
    EXPECT_EQ(written.width, c.width);
    EXPECT_EQ(written.height, c.height);
    EXPECT_EQ(pixel(written, 1, 1), c.corner);
  }
  auto jpeg = normalize(logos / "logo.jpg");
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_TRUE(jpeg->changed);

  // The same source maps to the same file, written once.
  auto first = normalize(logos / "logo.bmp");
  struct stat before {};
  ASSERT_EQ(::stat(first->normalized_logo_path->c_str(), &before), 0);
  auto second = normalize(logos / "logo.bmp");
  EXPECT_EQ(second->normalized_logo_path, first->normalized_logo_path);
  struct stat after {};
  ASSERT_EQ(::stat(second->normalized_logo_path->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(fs::path(*first->normalized_logo_path).filename().native().starts_with("logo-v2-"));
  // A touched source gets a new name (a time set explicitly: file times are coarser than a test step).
  struct stat source {};
  ASSERT_EQ(::stat((logos / "logo.bmp").c_str(), &source), 0);
  const struct timespec touched[2] = {source.st_atim, {source.st_mtim.tv_sec + 5, source.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (logos / "logo.bmp").c_str(), touched, 0), 0);
  EXPECT_NE(normalize(logos / "logo.bmp")->normalized_logo_path, first->normalized_logo_path);
  // Nothing but finished outputs in the directory.
  for (const auto& entry : fs::directory_iterator(out)) EXPECT_TRUE(entry.path().extension() == ".png") << entry.path();

  // Without width and height the viewBox gives the size, each side rounded up.
  write_file(logos / "box.svg",
             R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 6.2 3"><rect width="6.2" height="3" fill="#000"/></svg>)");
  auto box = normalize(logos / "box.svg");
  ASSERT_TRUE(box) << box.error().text();
  EXPECT_EQ(output_of(*box).width, 7u);
  EXPECT_EQ(output_of(*box).height, 3u);

  // An SVG with a text element or a document type declaration is refused.
  write_file(logos / "text.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><text>A</text></svg>)");
  EXPECT_EQ(error_of(normalize(logos / "text.svg")), "logo svg text elements are not supported");
  write_file(logos / "doctype.SVG", R"(<!DOCTYPE svg [<!ENTITY a "b">]><svg xmlns="http://www.w3.org/2000/svg"/>)");
  EXPECT_TRUE(error_of(normalize(logos / "doctype.SVG")).starts_with("logo svg parse error: ")) << error_of(normalize(logos / "doctype.SVG"));
  // The extension picks the route, the content the coder: a PNG named .Webp decodes.
  fs::copy_file(logos / "logo.bmp", logos / "misnamed.Webp");
  EXPECT_EQ(normalize(logos / "misnamed.Webp")->reason, "normalized");
}

TEST_F(LogoNormalization, PlantedOutputsAndTheLimits) {
  RgbaImage image = filled(6, 6, {255, 255, 255, 255});
  paint(image, 2, 2, 3, 3, {0, 0, 0, 255});
  const fs::path logo = png("logo.png", image);
  auto made = normalize(logo);
  ASSERT_TRUE(made) << made.error().text();
  const fs::path output = *made->normalized_logo_path;
  // A name planted by someone else (here a link to a file of ours) is never followed or replaced.
  fs::remove(output);
  write_file(dir.path() / "target", "mine");
  fs::create_symlink(dir.path() / "target", output);
  EXPECT_EQ(error_of(normalize(logo)),
            fmt::format("logo output `{}` exists but is not a regular file of this user; it was left in place",
                        output.native()));
  EXPECT_EQ(read_file(dir.path() / "target"), "mine");
  fs::remove(output);
  fs::create_hard_link(dir.path() / "target", output);
  EXPECT_TRUE(error_of(normalize(logo)).starts_with("logo output `"));
  EXPECT_EQ(read_file(dir.path() / "target"), "mine");

  const fs::path huge = png("huge.png", filled(4001, 4000, {0, 0, 0, 255}));
  EXPECT_EQ(error_of(normalize(huge)), "logo dimensions exceed 16000000 pixels");
  write_file(logos / "broken.png", "\x89PNG\r\n\x1a\nbroken");
  EXPECT_TRUE(error_of(normalize(logos / "broken.png")).starts_with("logo decode error: ")) << error_of(normalize(logos / "broken.png"));
}

TEST_F(LogoNormalization, TheReportOnTheEngine) {
  RgbaImage image = filled(6, 6, {255, 255, 255, 255});
  paint(image, 2, 2, 3, 3, {0, 0, 0, 255});
  const fs::path logo = png("logo.png", image);
  const auto run = velmora::testing::run_engine(
      {"normalize-logo", "--project-root", root.string(), "--logo-path", logo.string(), "--output-dir", out.string()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto json = nlohmann::ordered_json::parse(run.out);
  std::vector<std::string> keys;
  for (const auto& [key, _] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "source_logo_path", "display_logo_path",
                                            "normalized_logo_path", "changed", "reason"}));
  EXPECT_EQ(json["schema_version"], "logo_normalization.v1");
  EXPECT_EQ(json["reason"], "normalized");
  EXPECT_EQ(json["display_logo_path"], json["normalized_logo_path"]);
  const auto refused = velmora::testing::run_engine(
      {"normalize-logo", "--project-root", root.string(), "--logo-path", "/etc/hostname", "--output-dir", out.string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "logo path must be inside the discovered project logos directory\n");
}

}  // namespace
}  // namespace velmora::logo_normalization
