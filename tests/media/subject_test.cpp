/*
 * Tests for finding a picture's subject and for the subject_mask command that caches the result.
 * Synthetic pictures are built as RGBA buffers and encoded as PNG: a solid disc on a noisy
 * checkerboard, the same board without the disc, a flat grey, and a picture with its own alpha.
 * find_subject is checked on its own for overlap with the known disc and for finding nothing; the
 * SubjectTest fixture then runs subject_mask through a test app and inspects the cache folder's
 * files, their names, contents and modification times. The last tests cover refusing a JPEG whose
 * header claims a huge size, and removing a capture's cached masks by name.
 */
#include <fstream>
#include <future>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "capture/image_codec.h"
#include "core/fs.h"
#include "media/media_dir.h"
#include "media/subject.h"
#include "media_test_util.h"
#include "support/test_app.h"

namespace kestrovia::media {
namespace {

namespace fs = std::filesystem;
using testing::CallResult;
using testing::TempDir;
using testing::TestApp;

using test_util::write;

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  // A disc centred at 60% of the width and half the height, radius a quarter of the height: on 400
  // x 300 that is centre (240, 150), radius 75.
  bool inside(std::uint32_t x, std::uint32_t y) const {
    // The unsigned coordinates become doubles when combined with width * 0.6, so dx and dy can be
    // negative.
    double dx = x - width * 0.6, dy = y - height * 0.5, r = height * 0.25;
    return dx * dx + dy * dy <= r * r;
  }
  std::string png() const {
    // Rows are packed, so the stride is width * 4 bytes.
    auto encoded = capture::png_encode({rgba.data(), width, height, width * 4u});
    EXPECT_TRUE(encoded);
    // A failed encode is recorded as a test failure and gives an empty string, so the caller still
    // has something to write.
    return encoded ? *encoded : std::string();
  }
};

// A solid disc on a busy background: a fine checkerboard of two greys with noise on it.
Picture disc_on_texture(bool with_disc = true) {
  Picture p{400, 300, {}};
  p.rgba.resize(p.width * p.height * 4);
  // A fixed seed makes the noise, and so the picture, the same on every run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-20, 20);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      std::uint8_t* px = &p.rgba[(y * p.width + x) * 4];
      if (with_disc && p.inside(x, y)) {
        px[0] = 220, px[1] = 40, px[2] = 30;
      } else {
        // Squares of 6 x 6 pixels alternate between grey 110 and 150 before noise.
        int base = ((x / 6 + y / 6) % 2) ? 150 : 110;
        int v = std::clamp(base + noise(random), 0, 255);
        px[0] = px[1] = static_cast<std::uint8_t>(v);
        // Blue is 10 above the grey, clamped like the grey itself, so the background is not a pure
        // grey.
        px[2] = static_cast<std::uint8_t>(std::clamp(v + 10, 0, 255));
      }
      px[3] = 255;
    }
  }
  return p;
}

TEST(SubjectEngine, FindsADiscOnATexturedBackground) {
  TempDir tmp;
  auto picture = disc_on_texture();
  write(tmp.path() / "disc.png", picture.png());
  auto found = find_subject(tmp.path() / "disc.png");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  // The outer result says whether the call succeeded, the inner one whether a subject was found.
  const auto& mask = **found;
  ASSERT_EQ(mask.width, picture.width);
  ASSERT_EQ(mask.height, picture.height);
  std::size_t both = 0, either = 0;
  for (std::uint32_t y = 0; y < mask.height; ++y) {
    for (std::uint32_t x = 0; x < mask.width; ++x) {
      bool shape = picture.inside(x, y);
      // A pixel counts as subject when its mask alpha is at least half.
      bool subject = mask.alpha[y * mask.width + x] >= 128;
      both += shape && subject;
      either += shape || subject;
    }
  }
  // Intersection over union: 1.0 would be a perfect match, and either is never zero here because
  // the disc has pixels.
  double overlap = static_cast<double>(both) / static_cast<double>(either);
  EXPECT_GT(overlap, 0.85) << "intersection over union " << overlap;
}

TEST(SubjectEngine, UsesAMeaningfulAlphaAndFindsNothingInAFlatOrRepeatingPicture) {
  TempDir tmp;
  // Fully transparent except a 32 x 16 opaque block whose left column has alpha 128.
  Picture cut{64, 32, std::vector<std::uint8_t>(64 * 32 * 4, 0)};
  for (std::uint32_t y = 8; y < 24; ++y)
    for (std::uint32_t x = 16; x < 48; ++x) cut.rgba[(y * 64 + x) * 4 + 3] = x == 16 ? 128 : 255;
  write(tmp.path() / "cut.png", cut.png());
  auto found = find_subject(tmp.path() / "cut.png");
  ASSERT_TRUE(found && *found);
  // A picture that has its own alpha gives that alpha back as the mask, partial value 128
  // included.
  EXPECT_EQ((*found)->alpha[10 * 64 + 16], 128);
  EXPECT_EQ((*found)->alpha[10 * 64 + 20], 255);
  EXPECT_EQ((*found)->alpha[2 * 64 + 2], 0);

  Picture flat{100, 80, std::vector<std::uint8_t>(100 * 80 * 4, 200)};
  write(tmp.path() / "flat.png", flat.png());
  auto none = find_subject(tmp.path() / "flat.png");
  ASSERT_TRUE(none);
  // The call succeeds but finds no subject in a flat grey.
  EXPECT_FALSE(*none);

  write(tmp.path() / "texture.png", disc_on_texture(false).png());
  auto texture = find_subject(tmp.path() / "texture.png");
  ASSERT_TRUE(texture);
  // The textured background alone is not taken for a subject.
  EXPECT_FALSE(*texture);

  write(tmp.path() / "text.png", "not a picture");
  auto unreadable = find_subject(tmp.path() / "text.png");
  ASSERT_FALSE(unreadable);
  // Undecodable bytes are a Service error, not an empty result.
  EXPECT_EQ(unreadable.error().kind, core::ErrorKind::Service);
  EXPECT_TRUE(unreadable.error().message.starts_with("Vision could not read the picture: "))
      << unreadable.error().message;
}

class SubjectTest : public ::testing::Test {
 protected:
  host::App& app() { return app_.application().app(); }
  fs::path captures() { return media_dir_current(*app().states.try_get<MediaDir>()); }
  // The mask cache lives in the cache folder, not beside the captures.
  fs::path masks() { return app().paths.cache_dir / "subject-masks"; }
  CallResult mask(const std::string& file) { return app_.call("studio", "subject_mask", {{"file", file}}); }
  std::vector<std::string> cache() {
    std::vector<std::string> out;
    // Sorted after listing because directory order is not fixed.
    for (const auto& e : fs::directory_iterator(masks())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TestApp app_;
};

TEST_F(SubjectTest, MasksAreCachedPerVersionOfTheCapture) {
  write(captures() / "disc.png", disc_on_texture().png());
  auto first = mask("disc.png");
  ASSERT_TRUE(first.ok) << first.value.dump();
  // On success the answer is the path of the mask PNG.
  fs::path png = first.value.get<std::string>();
  EXPECT_EQ(png.parent_path(), masks());
  EXPECT_EQ(cache(), std::vector<std::string>{png.filename().string()});
  // Cache file names begin with the capture's name and a hyphen, the form subject_cache_key
  // builds.
  EXPECT_TRUE(png.filename().string().starts_with("disc.png-"));
  // White everywhere, the subject in the alpha channel.
  auto decoded = capture::png_decode(*core::read_file(png));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 400u);
  // Offset of pixel (240, 150), the disc's centre, in 4-byte RGBA.
  std::size_t centre = (150 * 400 + 240) * 4;
  EXPECT_EQ(decoded->pixels[centre], 255);
  EXPECT_EQ(decoded->pixels[centre + 3], 255);
  // Pixel (5, 5) is background, so its alpha is 0.
  EXPECT_EQ(decoded->pixels[(5 * 400 + 5) * 4 + 3], 0);

  // The same version: the same file, not made again.
  auto stamp = fs::last_write_time(png);
  EXPECT_EQ(mask("disc.png").value, first.value);
  // An unchanged capture reuses the cached file without writing it again.
  EXPECT_EQ(fs::last_write_time(png), stamp);

  // A new version replaces the old mask; a picture with nothing in it leaves a marker.
  Picture flat{100, 80, std::vector<std::uint8_t>(100 * 80 * 4, 200)};
  write(captures() / "disc.png", flat.png());
  // Rewriting the capture makes a new version; finding nothing answers null.
  EXPECT_EQ(mask("disc.png").value, nullptr);
  auto files = cache();
  ASSERT_EQ(files.size(), 1u);
  // The old mask is gone and only an empty ".none" marker remains.
  EXPECT_TRUE(files[0].ends_with(".none"));
  EXPECT_EQ(fs::file_size(masks() / files[0]), 0u);
  // The marker answers the repeat request with null again.
  EXPECT_EQ(mask("disc.png").value, nullptr);
}

TEST_F(SubjectTest, ConcurrentRequestsShareOneMask) {
  write(captures() / "disc.png", disc_on_texture().png());
  std::vector<std::future<CallResult>> calls;
  // Three requests at once, each on its own thread.
  for (int i = 0; i < 3; ++i) calls.push_back(std::async(std::launch::async, [&] { return mask("disc.png"); }));
  std::set<std::string> answers;
  for (auto& call : calls) {
    auto answer = call.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    answers.insert(answer.value.get<std::string>());
  }
  EXPECT_EQ(answers.size(), 1u);
  // However many requests, only one mask file is made.
  EXPECT_EQ(cache().size(), 1u);
}

TEST_F(SubjectTest, FailuresLeaveNoCacheFile) {
  write(captures() / "text.png", "not a picture");
  auto unreadable = mask("text.png");
  EXPECT_EQ(unreadable.value["kind"], "service");
  // A decode failure leaves neither a mask nor a ".none" marker.
  EXPECT_TRUE(cache().empty());
  // A valid name with no file is an invalid error, not an io error.
  EXPECT_EQ(mask("missing.png").value, Json({{"kind", "invalid"}, {"message", "no such file: missing.png"}}));
  EXPECT_EQ(mask(".hidden.png").value["message"], "not a media file name: .hidden.png");
  // Names over 200 characters are refused.
  EXPECT_EQ(mask(std::string(201, 'a')).value["message"], "not a media file name: " + std::string(201, 'a'));
}

TEST_F(SubjectTest, APictureClaimingAHugeSizeIsRefusedBeforeItsPixelsAreMade) {
  // A few hundred bytes of JPEG whose header claims 16000 x 16000 pixels (a gigabyte of RGBA).
  Picture small{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 90)};
  std::string jpeg = *capture::jpeg_encode({small.rgba.data(), 8, 8, 32});
  // The SOF0 marker; per the JPEG format, its 2-byte length and 1-byte precision are followed by
  // the 16-bit big-endian height and width.
  const auto sof = jpeg.find(std::string_view("\xff\xc0", 2));
  ASSERT_NE(sof, std::string::npos);
  for (std::size_t at : {sof + 5, sof + 7})
    jpeg[at] = static_cast<char>(16'000 >> 8), jpeg[at + 1] = static_cast<char>(16'000 & 0xff);
  write(captures() / "huge.jpg", jpeg);
  EXPECT_EQ(mask("huge.jpg").value,
            Json({{"kind", "service"},
                  {"message",
                   "Vision could not read the picture: jpeg: the picture is too large (16000 x 16000 "
                   "pixels; at most 100 megapixels)"}}));
  // The size is refused from the header, before pixels are made, and nothing is cached.
  EXPECT_TRUE(cache().empty());
}

TEST_F(SubjectTest, RemovalTakesEveryFileOfTheCaptureAndNothingElse) {
  for (auto name : {"a.png-10-5.png", "a.png-10-5.none", "a.png-x.png-3-4.png", "b.png-10-5.png"})
    write(masks() / name, "");
  // Every file whose name begins with "a.png-" goes, even "a.png-x.png-3-4.png", while
  // "b.png-10-5.png" stays.
  ASSERT_TRUE(subject_masks_remove(masks(), "a.png"));
  EXPECT_EQ(cache(), std::vector<std::string>{"b.png-10-5.png"});
  // A name with a path in it is refused and removes nothing.
  EXPECT_FALSE(subject_masks_remove(masks(), "../b.png"));
  // A missing cache folder counts as success.
  EXPECT_TRUE(subject_masks_remove(masks() / "missing", "a.png"));
  // The key is the name, then the two numbers, joined by hyphens.
  EXPECT_EQ(subject_cache_key("a.png", 10, 5), "a.png-10-5");
}

}  // namespace
}  // namespace kestrovia::media
