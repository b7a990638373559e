// Picture files: the PNG encoder must give back every pixel exactly whatever the picture holds (runs
// longer than a match, rows wider than the match window, pictures larger than the encoder's buffers);
// JPEG previews must decode to the right size.

#include "capture/image_codec.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <future>
#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/fs.h"
#include "platform/virtual/virtual_pixels.h"
#include "support/test_app.h"

namespace kestrovia::capture {
namespace {

namespace fs = std::filesystem;

// Fills every byte with 0xEE, so row padding keeps that value. Comparing the decoded picture
// against packed() would then catch any padding that leaked into the pixels.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bytes;

  Picture(std::uint32_t w, std::uint32_t h, std::size_t padding = 0)
      : width(w), height(h), stride(std::size_t{w} * 4 + padding), bytes(stride * h, 0xEE) {}
  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return bytes.data() + y * stride + std::size_t{x} * 4; }
  RgbaView view() const { return {bytes.data(), width, height, stride}; }
  // The pixels without the padding, as a decoder answers them.
  std::vector<std::uint8_t> packed() const {
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < height; ++y) {
      const auto* row = bytes.data() + y * stride;
      out.insert(out.end(), row, row + std::size_t{width} * 4);
    }
    return out;
  }
};

Picture noise(std::uint32_t w, std::uint32_t h, std::size_t padding = 0) {
  Picture p(w, h, padding);
  // Seeded from the size, so each size always gets the same noise.
  std::mt19937 random(w * 31 + h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) p.pixel(x, y)[c] = static_cast<std::uint8_t>(random());
    }
  }
  return p;
}

// Long flat runs, identical rows and a few stripes: matches longer than DEFLATE's 258 bytes.
Picture flat(std::uint32_t w, std::uint32_t h) {
  Picture p(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Bands 16 rows tall alternate one dark band with two light ones; for example, row 20 has 20
      // / 16 = 1, which is not a multiple of 3, so it gets 220. The right half adds 7 to green.
      const std::uint8_t v = (y / 16) % 3 == 0 ? 40 : 220;
      std::uint8_t* px = p.pixel(x, y);
      px[0] = v, px[1] = static_cast<std::uint8_t>(v + (x > w / 2 ? 7 : 0)), px[2] = 90, px[3] = 255;
    }
  }
  return p;
}

// What a screenshot holds: the virtual desktop's wallpaper and windows with their glyphs, at scale 2.
Picture screen(std::uint32_t w, std::uint32_t h) {
  platform::VirtualScene scene;
  // A display of w/2 x h/2 points at scale 2 renders a bitmap of exactly w x h pixels.
  scene.displays.push_back({1, {0, 0, w / 2.0, h / 2.0}, 2.0});
  for (std::uint32_t id : {7u, 8u, 9u}) {
    platform::ShareableWindow window;
    window.id = id;
    // Window id places each frame; for example, id 7 starts at 0.35w - 0.3w = 0.05w across and
    // 0.28h - 0.2h = 0.08h down.
    window.frame = {w * 0.05 * id - w * 0.3, h * 0.04 * id - h * 0.2, w * 0.3, h * 0.3};
    scene.windows.push_back(window);
  }
  platform::ContentFilter filter;
  filter.display_id = 1;
  auto bitmap = platform::render_capture(scene, filter, {});
  EXPECT_TRUE(bitmap);
  Picture p(w, h, 8);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* in = bitmap->data->data() + y * bitmap->bytes_per_row + x * 4;
      std::uint8_t* out = p.pixel(x, y);
      // The rendered bitmap is in BGRA order, so the red and blue bytes are swapped to make RGBA.
      out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = in[3];
    }
  }
  return p;
}

// Checks the eight-byte PNG signature, the size, and every pixel against the picture without its
// padding.
void expect_round_trip(const Picture& picture, const std::string& what) {
  auto encoded = png_encode(picture.view());
  ASSERT_TRUE(encoded) << what << ": " << encoded.error().message;
  ASSERT_GE(encoded->size(), 8u);
  EXPECT_EQ(encoded->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << what;
  auto decoded = png_decode(*encoded);
  ASSERT_TRUE(decoded) << what << ": " << decoded.error().message;
  EXPECT_EQ(decoded->width, picture.width) << what;
  EXPECT_EQ(decoded->height, picture.height) << what;
  EXPECT_TRUE(decoded->pixels == picture.packed()) << what << ": the pixels differ";
}

TEST(PngTest, EveryPixelComesBackExactly) {
  struct Case {
    std::string what;
    Picture picture;
  };
  std::vector<Case> cases;
  cases.push_back({"one pixel", noise(1, 1)});
  cases.push_back({"odd size with padded rows", noise(37, 23, 12)});
  cases.push_back({"flat runs and repeated rows", flat(300, 200)});
  // 9000 pixels make 36,000-byte rows, longer than DEFLATE's 32 KiB window.
  cases.push_back({"rows wider than the match window", noise(9000, 3)});
  cases.push_back({"a row larger than the encoder's buffer", flat(70000, 2)});
  cases.push_back({"a screenshot", screen(640, 400)});
  for (const auto& c : cases) expect_round_trip(c.picture, c.what);
}

TEST(PngTest, ALargeScreenshotComesBackExactlyAndSmall) {
  // More than 16 MiB of rows: the encoder's buffers slide and its match positions are rebased.
  Picture picture = screen(2400, 1800);
  expect_round_trip(picture, "2400 x 1800");
  auto encoded = png_encode(picture.view());
  ASSERT_TRUE(encoded);
  // The size compared against includes the eight padding bytes on each row.
  EXPECT_LT(encoded->size(), picture.bytes.size() / 10) << "screen content should compress well";
}

TEST(PngTest, PicturesEncodedInBandsComeBackExactly) {
  // Band edges fall inside runs and repeated rows; the tallest picture takes more than one wave of
  // bands, the widest has rows longer than the match window, so no band can prime with whole rows.
  expect_round_trip(flat(4100, 2100), "34 MiB of flat runs");
  expect_round_trip(noise(300, 1200, 4), "noise in bands");
  // Rows of 160,000 bytes each, against a 32 KiB window.
  expect_round_trip(flat(40000, 9), "rows wider than the window");
}

TEST(PngTest, ScreenPixelsInBgraOrderGiveTheSameFileAsRgba) {
  // Odd widths leave one pixel after the eight-byte swaps; the screen is large enough to go in bands.
  for (const Picture& rgba : {noise(37, 23, 12), noise(1, 5), screen(1920, 1080)}) {
    // Swapping bytes 0 and 2 and setting bgra must give a file byte for byte equal to the RGBA
    // encoding.
    Picture bgra = rgba;
    for (std::uint32_t y = 0; y < bgra.height; ++y) {
      for (std::uint32_t x = 0; x < bgra.width; ++x) std::swap(bgra.pixel(x, y)[0], bgra.pixel(x, y)[2]);
    }
    RgbaView view = bgra.view();
    view.bgra = true;
    auto ours = png_encode(view);
    auto plain = png_encode(rgba.view());
    ASSERT_TRUE(ours && plain);
    EXPECT_TRUE(*ours == *plain) << rgba.width << " x " << rgba.height;
    auto decoded = png_decode(*ours);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->pixels == rgba.packed()) << rgba.width << " x " << rgba.height;
  }
}

TEST(PngTest, RefusesPicturesItCannotRead) {
  Picture p = noise(4, 4);
  struct Case {
    RgbaView view;
    std::string message;
  };
  // The cases are zero width, zero height, no pixel data, and a stride of 15 bytes where four
  // pixels need 16.
  const Case cases[] = {
      {{p.bytes.data(), 0, 4, 16}, "png: the picture is empty"},
      {{p.bytes.data(), 4, 0, 16}, "png: the picture is empty"},
      {{nullptr, 4, 4, 16}, "png: the picture has no pixels"},
      {{p.bytes.data(), 4, 4, 15}, "png: the rows are shorter than the picture is wide"},
  };
  for (const auto& c : cases) {
    auto r = png_encode(c.view);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), core::AppError::capture(c.message));
  }
}

TEST(PngTest, WritesTheFileWithTheUsualPermissions) {
  testing::TempDir dir;
  Picture picture = flat(64, 64);
  const auto path = dir.path() / "shot.png.partial";
  // Under umask 022 the expected mode is 0644; the old mask is put back before any assertion can
  // return early.
  auto old_mask = ::umask(022);
  auto written = png_write_file(path, picture.view());
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto bytes = core::read_file(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, png_encode(picture.view()).value());

  // An existing file is truncated, not appended to.
  ASSERT_TRUE(png_write_file(path, noise(2, 2).view()));
  auto again = png_decode(core::read_file(path).value());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->width, 2u);
}

TEST(PngTest, FileErrors) {
  testing::TempDir dir;
  Picture picture = noise(16, 16);
  // The parent folder does not exist, so the write fails with an Io error.
  auto missing = png_write_file(dir.path() / "no-such-folder" / "a.png", picture.view());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);

  // A link planted at the name is refused, and what it points at is left as it was.
  auto target = dir.path() / "elsewhere";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, dir.path() / "shot.png.partial");
  auto linked = png_write_file(dir.path() / "shot.png.partial", picture.view());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, core::ErrorKind::Io);
  EXPECT_EQ(core::read_file(target).value(), "keep");

  // Writes to /dev/full fail with ENOSPC, which comes back as a capture error carrying the
  // system's message.
  if (fs::exists("/dev/full")) {
    auto full = png_write_file("/dev/full", picture.view());
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), core::AppError::capture(fmt::format("png: {}", std::strerror(ENOSPC))));
  }
}

TEST(PngTest, DecoderRefusesWhatIsNotAPng) {
  // The inputs are plain text, an empty string, and the first 60 bytes of a valid PNG.
  for (std::string bad : {std::string("not a picture"), std::string(), png_encode(noise(8, 8).view())->substr(0, 60)}) {
    auto r = png_decode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::ErrorKind::Capture);
    EXPECT_TRUE(r.error().message.starts_with("png: ")) << r.error().message;
  }
}

TEST(JpegTest, DecodesToTheSizeAndColoursOfThePicture) {
  // The left half is reddish and the right half bluish; the padding is 20 bytes per row.
  Picture p(64, 48, 20);  // rows padded: the encoder must honour the stride
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      std::uint8_t* px = p.pixel(x, y);
      const bool left = x < 32;
      px[0] = left ? 220 : 20, px[1] = 30, px[2] = left ? 20 : 210, px[3] = 255;
    }
  }
  auto jpeg = jpeg_encode(p.view(), 90);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  ASSERT_GE(jpeg->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[1]), 0xD8);
  auto decoded = jpeg_decode(*jpeg);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->height, 48u);
  auto near = [&](std::uint32_t x, std::uint32_t y, int r, int g, int b) {
    const std::uint8_t* px = decoded->pixels.data() + (std::size_t{y} * 64 + x) * 4;
    EXPECT_NEAR(px[0], r, 12) << x << "," << y;
    EXPECT_NEAR(px[1], g, 12) << x << "," << y;
    EXPECT_NEAR(px[2], b, 12) << x << "," << y;
  };
  // Both samples lie well away from the colour edge at x = 32, where JPEG blurs colours. A
  // tolerance of 12 absorbs the loss of quality 90.
  near(8, 24, 220, 30, 20);
  near(56, 24, 20, 30, 210);
}

TEST(JpegTest, QualityTradesSizeAndErrorsAreCaptureErrors) {
  Picture p = noise(96, 96, 4);
  // Noise compresses poorly, so the quality makes a clear difference to the size.
  auto low = jpeg_encode(p.view(), 20), high = jpeg_encode(p.view(), 95);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
  // Out-of-range qualities are clamped rather than refused.
  EXPECT_TRUE(jpeg_encode(p.view(), 0));
  EXPECT_TRUE(jpeg_encode(p.view(), 500));

  auto empty = jpeg_encode({p.bytes.data(), 0, 0, 0});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), core::AppError::capture("jpeg: the picture is empty"));
  auto garbage = jpeg_decode("not a jpeg");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, core::ErrorKind::Capture);
  EXPECT_TRUE(garbage.error().message.starts_with("jpeg: ")) << garbage.error().message;
}

// A small picture whose header claims another size: the decoders meet the claim before any pixel.
std::string jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  std::string jpeg = *jpeg_encode(noise(8, 8).view());
  // Finds the baseline frame header. After its two marker bytes come the length (2 bytes) and the
  // precision (1 byte), then the height and the width, each 2 bytes big-endian, at offsets 5 and
  // 7.
  const auto sof = jpeg.find(std::string_view("\xff\xc0", 2));  // length, precision, height, width
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(height >> 8), jpeg[sof + 6] = static_cast<char>(height);
  jpeg[sof + 7] = static_cast<char>(width >> 8), jpeg[sof + 8] = static_cast<char>(width);
  return jpeg;
}

std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string png = *png_encode(noise(8, 8).view());
  // In a PNG, after the 8-byte signature and the 4-byte length, IHDR's type starts at byte 12,
  // with the width at 16 and the height at 20. The CRC at 29 covers the 17 bytes of type and data,
  // so it must be recomputed or the header would be refused for another reason.
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  put(29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  return png;
}

TEST(PictureBounds, DecodersRefuseAClaimedSizeOverTheBoundBeforeDecoding) {
  struct Case {
    std::uint64_t width, height;
    bool refused;
  };
  // The bound is 100,000,000 pixels: 10,000 x 10,000 is exactly that and passes, while 10,000 x
  // 10,001 is over. 70,000 x 2 passes, so no single side is limited, whereas 65,535 x 65,535 is
  // about 4.3 billion and is refused.
  for (auto c : {Case{10'000, 10'000, false}, Case{70'000, 2, false}, Case{100'000'000, 1, false},
                 Case{10'000, 10'001, true}, Case{1, 100'000'001, true}, Case{65'535, 65'535, true}}) {
    EXPECT_EQ(picture_size_refusal("png", c.width, c.height).has_value(), c.refused) << c.width << " x " << c.height;
  }
  auto too_large = [](std::string_view codec, std::uint32_t w, std::uint32_t h) {
    return core::AppError::capture(
        fmt::format("{}: the picture is too large ({} x {} pixels; at most 100 megapixels)", codec, w, h));
  };
  // 16,000 x 16,000 is 256 million pixels, 40,000 x 4,000 is 160 million and 12,000 x 9,000 is 108
  // million, all over the bound.
  EXPECT_EQ(jpeg_decode(jpeg_claiming(16'000, 16'000)).error(), too_large("jpeg", 16'000, 16'000));
  EXPECT_EQ(png_decode(png_claiming(40'000, 4'000)).error(), too_large("png", 40'000, 4'000));
  EXPECT_EQ(png_decode(png_claiming(12'000, 9'000)).error(), too_large("png", 12'000, 9'000));
  // The patched headers themselves are sound: the true size decodes.
  EXPECT_TRUE(jpeg_decode(jpeg_claiming(8, 8)));
  EXPECT_TRUE(png_decode(png_claiming(8, 8)));
}

}  // namespace
}  // namespace kestrovia::capture
