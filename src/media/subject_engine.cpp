// How a subject is found without a segmentation network: a picture whose alpha channel already separates
// something from transparency uses it as it is; otherwise a saliency map (the spectral residual of the
// picture's log spectrum, which flattens what repeats, such as a texture, and leaves what stands out)
// seeds GrabCut, whose colour models then draw the subject's outline. Nothing standing out is "no subject".
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "capture/image_codec.h"
#include "core/fs.h"
#include "media/subject.h"

namespace kestrovia::media {

namespace {

constexpr int kSaliencySide = 64;
constexpr int kWorkSide = 320;
// Shares of the picture: below the first a "subject" is noise, above the second it is the background.
constexpr double kMinSubjectShare = 0.003;
constexpr double kMaxSubjectShare = 0.85;

core::AppError unreadable(std::string_view why) {
  return core::AppError::service(fmt::format("Vision could not read the picture: {}", why));
}

// The saliency of a grey picture, 0..1, at the picture's size.
cv::Mat spectral_residual(const cv::Mat& gray) {
  cv::Mat small;
  cv::resize(gray, small, cv::Size(kSaliencySide, kSaliencySide), 0, 0, cv::INTER_AREA);
  small.convertTo(small, CV_32F, 1.0 / 255);
  cv::Mat planes[] = {small, cv::Mat::zeros(small.size(), CV_32F)};
  cv::Mat spectrum;
  cv::merge(planes, 2, spectrum);
  cv::dft(spectrum, spectrum);
  cv::split(spectrum, planes);
  cv::Mat amplitude, phase;
  cv::cartToPolar(planes[0], planes[1], amplitude, phase);
  cv::Mat log_amplitude;
  cv::log(amplitude + 1e-6f, log_amplitude);
  cv::Mat average;
  cv::blur(log_amplitude, average, cv::Size(3, 3));
  cv::Mat residual;
  cv::exp(log_amplitude - average, residual);
  cv::polarToCart(residual, phase, planes[0], planes[1]);
  cv::merge(planes, 2, spectrum);
  cv::idft(spectrum, spectrum, cv::DFT_SCALE);
  cv::split(spectrum, planes);
  cv::Mat saliency;
  cv::magnitude(planes[0], planes[1], saliency);
  saliency = saliency.mul(saliency);
  cv::GaussianBlur(saliency, saliency, cv::Size(0, 0), 2.5);
  cv::normalize(saliency, saliency, 0, 1, cv::NORM_MINMAX);
  cv::Mat full;
  cv::resize(saliency, full, gray.size(), 0, 0, cv::INTER_LINEAR);
  return full;
}

// The biggest connected region of a binary picture, as 255 inside.
cv::Mat largest_region(const cv::Mat& binary, int& area) {
  cv::Mat labels, stats, centroids;
  int count = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
  int best = 0;
  area = 0;
  for (int i = 1; i < count; ++i) {
    int a = stats.at<int>(i, cv::CC_STAT_AREA);
    if (a > area) {
      area = a;
      best = i;
    }
  }
  cv::Mat out = cv::Mat::zeros(binary.size(), CV_8U);
  if (best > 0) out.setTo(255, labels == best);
  return out;
}

std::optional<SubjectMask> from_alpha(const capture::DecodedImage& image) {
  std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  std::size_t clear = 0, solid = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t a = image.pixels[i * 4 + 3];
    clear += a <= 16;
    solid += a >= 240;
  }
  // Meaningful only when it separates: some of the picture clear, some of it there.
  if (clear < count / 100 || solid < count / 200) return std::nullopt;
  SubjectMask mask{image.width, image.height, std::vector<std::uint8_t>(count)};
  for (std::size_t i = 0; i < count; ++i) mask.alpha[i] = image.pixels[i * 4 + 3];
  return mask;
}

std::optional<SubjectMask> from_saliency(const capture::DecodedImage& image) {
  cv::Mat rgba(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC4,
               const_cast<std::uint8_t*>(image.pixels.data()));
  cv::Mat bgr;
  cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
  double scale = std::min(1.0, static_cast<double>(kWorkSide) / std::max(bgr.cols, bgr.rows));
  cv::Mat work;
  cv::resize(bgr, work,
             cv::Size(std::max(1, static_cast<int>(std::lround(bgr.cols * scale))),
                      std::max(1, static_cast<int>(std::lround(bgr.rows * scale)))),
             0, 0, cv::INTER_AREA);
  cv::Mat gray;
  cv::cvtColor(work, gray, cv::COLOR_BGR2GRAY);
  cv::Scalar mean, stddev;
  cv::meanStdDev(work, mean, stddev);
  if (std::max({stddev[0], stddev[1], stddev[2]}) < 4.0) return std::nullopt;  // one flat colour

  cv::Mat saliency = spectral_residual(gray);
  double share = static_cast<double>(work.total());
  cv::Mat seed;
  cv::compare(saliency, 3.0 * cv::mean(saliency)[0], seed, cv::CMP_GT);
  int seed_area = 0;
  seed = largest_region(seed, seed_area);
  if (seed_area < kMinSubjectShare * share) return std::nullopt;

  cv::Mat labels(work.size(), CV_8U, cv::Scalar(cv::GC_PR_BGD));
  labels.setTo(cv::GC_PR_FGD, seed);
  int border = std::max(2, std::min(work.cols, work.rows) / 50);
  cv::rectangle(labels, cv::Rect(0, 0, work.cols, work.rows), cv::Scalar(cv::GC_BGD), border);
  cv::Mat background_model, foreground_model;
  cv::grabCut(work, labels, cv::Rect(), background_model, foreground_model, 5, cv::GC_INIT_WITH_MASK);
  cv::Mat subject = (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD);
  int subject_area = 0;
  subject = largest_region(subject, subject_area);
  if (subject_area < kMinSubjectShare * share || subject_area > kMaxSubjectShare * share) return std::nullopt;

  // Scaled back with interpolation: the edge becomes a soft ramp rather than steps.
  cv::Mat full;
  cv::resize(subject, full, bgr.size(), 0, 0, cv::INTER_LINEAR);
  SubjectMask mask{image.width, image.height, std::vector<std::uint8_t>(full.total())};
  for (int y = 0; y < full.rows; ++y)
    std::copy_n(full.ptr<std::uint8_t>(y), full.cols, mask.alpha.data() + y * full.cols);
  return mask;
}

}  // namespace

core::Result<std::optional<SubjectMask>> find_subject(const std::filesystem::path& path) {
  auto bytes = core::read_regular_file(path);
  if (!bytes) return core::fail(unreadable(bytes.error().message));
  std::string_view data(*bytes);
  core::Result<capture::DecodedImage> image = core::fail(unreadable("not a PNG or JPEG picture"));
  if (data.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    image = capture::png_decode(data);
  } else if (data.starts_with("\xff\xd8\xff")) {
    image = capture::jpeg_decode(data);
  }
  if (!image) {
    if (image.error().kind == core::ErrorKind::Service) return core::fail(image.error());
    return core::fail(unreadable(image.error().message));
  }
  if (image->width == 0 || image->height == 0) return core::fail(unreadable("the picture is empty"));
  try {
    if (auto mask = from_alpha(*image)) return mask;
    return from_saliency(*image);
  } catch (const std::exception& e) {
    // OpenCV's errors (cv::Exception) caught as what they derive from: naming their own type would take
    // its type information, data of a library that the executable binds at first use, which cannot be.
    return core::fail(core::AppError::service(fmt::format("Vision could not make the mask: {}", e.what())));
  }
}

}  // namespace kestrovia::media
