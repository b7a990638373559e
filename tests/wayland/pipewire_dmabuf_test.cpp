// The PipeWire video reader against a producer of the test's own on a private PipeWire: frames in linear
// DMA-BUFs and in shared memory read back pixel-exact, buffers of another data type, and a producer that
// keeps to a tiled GPU layout.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#pragma GCC diagnostic pop

#include "linux/desktop_services.h"
#include "platform/wayland/pipewire_video.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/test_app.h"

namespace kestrovia::linux_test {
namespace {

using platform::pw::Remote;
using testing::TempDir;

constexpr std::int64_t kLinear = 0;
// A vendor's tiled layout (Intel's X-tiling in DRM's numbering): no rows of pixels for the CPU.
constexpr std::int64_t kTiled = (std::int64_t{0x01} << 56) | 1;

// A bound only a fault reaches.
constexpr auto kFrameBound = std::chrono::seconds(30);

// A connection to the PipeWire socket at `path`; -1 when nothing answers there.
int connect_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// PipeWire and WirePlumber (which links a reader's stream to the node it names) on a private runtime
// folder, with a session bus of their own. Whatever cannot start makes why_not() say so.
class PrivatePipeWire {
 public:
  PrivatePipeWire() {
    const auto runtime = dir_.path();
    ::chmod(runtime.c_str(), 0700);
    if (!bus_.ok()) {
      why_ = "no session bus: " + bus_.log();
      return;
    }
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.string(), "PIPEWIRE_RUNTIME_DIR=" + runtime.string(),
                                       "PIPEWIRE_REMOTE=pipewire-0", "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()};
    if (!pipewire_.spawn({"pipewire"}, env, runtime / "pipewire.log")) {
      why_ = "pipewire cannot be started";
      return;
    }
    const bool listening = testing::eventually([&] {
      const int fd = connect_socket(socket());
      if (fd >= 0) ::close(fd);
      return fd >= 0 || !pipewire_.running();
    });
    if (!listening || !pipewire_.running()) {
      why_ = "pipewire did not listen: " + testing::read_text(runtime / "pipewire.log");
      return;
    }
    if (!wireplumber_.spawn({"wireplumber"}, env, runtime / "wireplumber.log")) {
      why_ = "wireplumber cannot be started";
      return;
    }
    ok_ = true;
  }
  ~PrivatePipeWire() {
    wireplumber_.stop();
    pipewire_.stop();
  }

  bool ok() const { return ok_; }
  const std::string& why_not() const { return why_; }
  std::filesystem::path socket() const { return dir_.path() / "pipewire-0"; }
  std::string log(const char* name) const { return testing::read_text(dir_.path() / name); }

 private:
  TempDir dir_;
  SessionBus bus_;
  Child pipewire_, wireplumber_;
  bool ok_ = false;
  std::string why_;
};

// A client of the private PipeWire with a loop thread of its own; the stream its subclass makes goes
// before the connection.
class PwClient {
 public:
  explicit PwClient(const std::filesystem::path& socket, const char* loop_name) {
    loop_ = pw_thread_loop_new(loop_name, nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    const int fd = connect_socket(socket);
    pw_thread_loop_lock(loop_);
    core_ = fd >= 0 ? pw_context_connect_fd(context_, fd, nullptr, 0) : nullptr;
    pw_thread_loop_unlock(loop_);
  }
  virtual ~PwClient() {
    if (core_) pw_core_disconnect(core_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  PwClient(const PwClient&) = delete;
  PwClient& operator=(const PwClient&) = delete;

 protected:
  // Stops the loop thread and ends the stream: the subclass's destructor calls it first.
  void end(pw_stream*& stream) {
    pw_thread_loop_stop(loop_);
    if (stream) pw_stream_destroy(stream);
    stream = nullptr;
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
};

// What the producer offers and how it lays its frames out.
struct Offer {
  std::vector<std::int64_t> modifiers;  // DMA-BUF layouts, the preferred first; none: no DMA-BUFs
  bool shared_memory = false;           // memfd buffers too
  bool mislabels = false;               // every other buffer comes with the other data type, and black
  std::uint32_t map_offset = 0;         // where the buffer's data starts in its file
  std::uint32_t chunk_offset = 0;       // where the frame starts in the buffer's data
  std::uint32_t row_padding = 0;        // bytes past each row's pixels
  spa_region crop{};                    // the region of the picture shown; none when empty
};

// A screencast-like video source: a driving output stream of BGRx frames of a known picture, in buffers
// it allocates itself as memfds, handed over as DMA-BUFs for a DMA-BUF format (a memfd answers the
// DMA-BUF sync ioctl with ENOTTY, as plain memory). Everything around the picture in a buffer is 0xEE.
class TestProducer : public PwClient {
 public:
  static constexpr int kWidth = 96, kHeight = 64;

  // The picture's pixel at (x, y), in BGR.
  static std::array<std::uint8_t, 3> bgr(int x, int y) {
    return {static_cast<std::uint8_t>(x * 5 + y), static_cast<std::uint8_t>(y * 7 + 3),
            static_cast<std::uint8_t>((x ^ y) * 3)};
  }

  TestProducer(const std::filesystem::path& socket, Offer offer)
      : PwClient(socket, "test-producer"), offer_(std::move(offer)) {
    pw_thread_loop_lock(loop_);
    if (core_) {
      stream_ = pw_stream_new(core_, "test-screencast",
                              pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                                                nullptr));
    }
    if (stream_) {
      static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
          static_cast<TestProducer*>(data)->on_state(state);
        };
        e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
          static_cast<TestProducer*>(data)->on_param(id, param);
        };
        e.add_buffer = [](void* data, pw_buffer* b) { static_cast<TestProducer*>(data)->on_add_buffer(b); };
        e.remove_buffer = [](void* data, pw_buffer* b) { static_cast<TestProducer*>(data)->on_remove_buffer(b); };
        e.process = [](void* data) { static_cast<TestProducer*>(data)->on_process(); };
        return e;
      }();
      pw_stream_add_listener(stream_, &listener_, &events, this);
      std::uint8_t buffer[2048];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
      std::vector<const spa_pod*> params = enum_formats(b);
      pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS),
                        params.data(), static_cast<uint32_t>(params.size()));
      // Frames at a steady pace while the stream runs.
      timer_ = pw_loop_add_timer(
          pw_thread_loop_get_loop(loop_),
          [](void* data, uint64_t) {
            auto* self = static_cast<TestProducer*>(data);
            if (self->streaming_) pw_stream_trigger_process(self->stream_);
          },
          this);
      timespec first{0, 1}, interval{0, 10'000'000};
      pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &first, &interval, false);
    }
    pw_thread_loop_unlock(loop_);
  }

  ~TestProducer() override {
    end(stream_);
    if (timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
  }

  // The node's id once it can be linked; none when it did not get there.
  std::optional<std::uint32_t> node_id() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kFrameBound, [&] { return node_id_ != PW_ID_ANY; });
    if (node_id_ == PW_ID_ANY) return std::nullopt;
    return node_id_;
  }
  // How many frames went out, and how many of them in DMA-BUFs.
  int frames_sent() const { return frames_sent_; }
  int dmabuf_frames_sent() const { return dmabuf_frames_sent_; }
  int mislabelled_frames_sent() const { return mislabelled_frames_sent_; }

 private:
  std::uint32_t stride() const { return kWidth * 4 + offer_.row_padding; }
  std::uint32_t buffer_size() const { return offer_.chunk_offset + stride() * kHeight; }
  std::uint32_t file_size() const { return offer_.map_offset + buffer_size(); }

  // One format object: BGRx at the producer's size, with the modifiers given as a choice the producer
  // fixates, or fixed to one; without a modifier for shared memory.
  static const spa_pod* format(spa_pod_builder& b, uint32_t id, const std::vector<std::int64_t>& modifiers,
                               bool fixed) {
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, id);
    spa_rectangle size{kWidth, kHeight};
    spa_fraction rate{100, 1};
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),
                        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
                        SPA_POD_Fraction(&rate), 0);
    if (fixed) {
      spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
      spa_pod_builder_long(&b, modifiers.front());
    } else if (!modifiers.empty()) {
      spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
      spa_pod_frame choice;
      spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
      spa_pod_builder_long(&b, modifiers.front());
      for (const auto m : modifiers) spa_pod_builder_long(&b, m);
      spa_pod_builder_pop(&b, &choice);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
  }

  std::vector<const spa_pod*> enum_formats(spa_pod_builder& b) const {
    std::vector<const spa_pod*> params;
    if (!offer_.modifiers.empty()) params.push_back(format(b, SPA_PARAM_EnumFormat, offer_.modifiers, false));
    if (offer_.shared_memory) params.push_back(format(b, SPA_PARAM_EnumFormat, {}, false));
    return params;
  }

  void on_state(pw_stream_state state) {
    streaming_ = state == PW_STREAM_STATE_STREAMING;
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
      std::lock_guard lock(mutex_);
      node_id_ = pw_stream_get_node_id(stream_);
      changed_.notify_all();
    }
  }

  void on_param(uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format) return;
    fixed_ = false;
    if (!param) return;
    std::uint8_t buffer[2048];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod_prop* prop = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier);
    if (prop && (prop->flags & SPA_POD_PROP_FLAG_DONT_FIXATE)) {
      // The first of the layouts both sides take; the fixed format goes first, the offer after it.
      std::uint32_t n = 0, choice = 0;
      const spa_pod* values = spa_pod_get_values(&prop->value, &n, &choice);
      const auto* v = static_cast<const std::int64_t*>(SPA_POD_BODY_CONST(values));
      const std::int64_t chosen = n == 0 ? offer_.modifiers.front() : v[0];
      std::vector<const spa_pod*> params{format(b, SPA_PARAM_EnumFormat, {chosen}, true)};
      for (const spa_pod* p : enum_formats(b)) params.push_back(p);
      pw_stream_update_params(stream_, params.data(), static_cast<uint32_t>(params.size()));
      return;
    }
    dmabuf_ = prop != nullptr;
    fixed_ = true;
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(buffer_size()),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride()), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << (dmabuf_ ? SPA_DATA_DmaBuf : SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    pw_stream_update_params(stream_, params, 3);
  }

  // Every buffer gets its memory and its data type here, whatever a renegotiation left in it before.
  void on_add_buffer(pw_buffer* b) {
    spa_data& d = b->buffer->datas[0];
    const int fd = ::memfd_create("test-producer-frame", MFD_CLOEXEC);
    void* map = MAP_FAILED;
    if (fd >= 0 && ::ftruncate(fd, file_size()) == 0) {
      map = ::mmap(nullptr, file_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (map == MAP_FAILED) {
      if (fd >= 0) ::close(fd);
      d.type = SPA_ID_INVALID;
      d.fd = -1;
      d.data = nullptr;
      b->user_data = nullptr;
      return;
    }
    const bool dmabuf = dmabuf_ != (offer_.mislabels && added_++ % 2 == 1);
    d.type = dmabuf ? SPA_DATA_DmaBuf : SPA_DATA_MemFd;
    d.flags = SPA_DATA_FLAG_READWRITE;
    d.fd = fd;
    d.mapoffset = offer_.map_offset;
    d.maxsize = buffer_size();
    // A DMA-BUF's memory is the fd's, mapped by whoever reads it.
    d.data = dmabuf ? nullptr : static_cast<std::uint8_t*>(map) + offer_.map_offset;
    b->user_data = map;
  }

  void on_remove_buffer(pw_buffer* b) {
    spa_data& d = b->buffer->datas[0];
    if (b->user_data) ::munmap(b->user_data, file_size());
    if (d.fd >= 0) ::close(static_cast<int>(d.fd));
    d.fd = -1;
    d.data = nullptr;
    b->user_data = nullptr;
  }

  void on_process() {
    if (!fixed_) return;  // buffers go out only once the format is fixed
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    auto* file = static_cast<std::uint8_t*>(b->user_data);
    const bool dmabuf = d.type == SPA_DATA_DmaBuf;
    const bool mislabelled = dmabuf != dmabuf_;
    if (!file || (mislabelled && !offer_.mislabels)) {
      d.chunk->size = 0;
      pw_stream_queue_buffer(stream_, b);
      return;
    }
    std::memset(file, mislabelled ? 0 : 0xEE, file_size());
    std::uint8_t* map = file + offer_.map_offset;
    for (int y = 0; y < kHeight && !mislabelled; ++y) {
      std::uint8_t* row = map + offer_.chunk_offset + static_cast<std::size_t>(y) * stride();
      for (int x = 0; x < kWidth; ++x) {
        const auto p = bgr(x, y);
        row[x * 4 + 0] = p[0];
        row[x * 4 + 1] = p[1];
        row[x * 4 + 2] = p[2];
        row[x * 4 + 3] = 0;
      }
    }
    d.chunk->offset = offer_.chunk_offset;
    d.chunk->stride = static_cast<int32_t>(stride());
    d.chunk->size = stride() * kHeight;
    d.chunk->flags = SPA_CHUNK_FLAG_NONE;
    if (auto* h = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      h->flags = 0;
      h->seq = static_cast<uint64_t>(frames_sent_);
    }
    if (auto* crop = static_cast<spa_meta_region*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
      crop->region = offer_.crop;
    }
    pw_stream_queue_buffer(stream_, b);
    ++frames_sent_;
    if (dmabuf) ++dmabuf_frames_sent_;
    if (mislabelled) ++mislabelled_frames_sent_;
  }

  const Offer offer_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  spa_source* timer_ = nullptr;
  // The loop thread's own.
  bool fixed_ = false;
  bool dmabuf_ = false;
  std::atomic<bool> streaming_ = false;
  int added_ = 0;
  std::atomic<int> frames_sent_ = 0, dmabuf_frames_sent_ = 0, mislabelled_frames_sent_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t node_id_ = PW_ID_ANY;
};

// A consumer that takes the producer's frames in a tiled GPU layout (as one importing them into a GPU
// would) and hands them straight back: while it runs, the producer's node runs with that layout fixed.
class TiledConsumer : public PwClient {
 public:
  TiledConsumer(const std::filesystem::path& socket, std::uint32_t node_id) : PwClient(socket, "test-gpu-reader") {
    pw_thread_loop_lock(loop_);
    if (core_) {
      stream_ = pw_stream_new(core_, "test-gpu-reader",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    if (stream_) {
      static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
          auto* self = static_cast<TiledConsumer*>(data);
          if (id != SPA_PARAM_Format || !param) return;
          std::uint8_t buffer[256];
          spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
          const spa_pod* params[1] = {static_cast<const spa_pod*>(
              spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                                         SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_DmaBuf)))};
          pw_stream_update_params(self->stream_, params, 1);
        };
        e.process = [](void* data) {
          auto* self = static_cast<TiledConsumer*>(data);
          while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
            if (b->buffer->datas[0].type == SPA_DATA_DmaBuf) ++self->frames_;
            pw_stream_queue_buffer(self->stream_, b);
          }
        };
        return e;
      }();
      pw_stream_add_listener(stream_, &listener_, &events, this);
      std::uint8_t buffer[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
      spa_pod_frame object, choice;
      spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
      spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                          SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),
                          0);
      spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
      spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
      spa_pod_builder_long(&b, kTiled);
      spa_pod_builder_long(&b, kTiled);
      spa_pod_builder_pop(&b, &choice);
      const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object))};
      pw_stream_connect(stream_, PW_DIRECTION_INPUT, node_id, PW_STREAM_FLAG_AUTOCONNECT, params, 1);
    }
    pw_thread_loop_unlock(loop_);
  }
  ~TiledConsumer() override { end(stream_); }

  // How many tiled frames it took.
  int frames() const { return frames_; }

 private:
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::atomic<int> frames_ = 0;
};

class PipeWireDmaBufTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pw_init(nullptr, nullptr);
    pipewire_ = new PrivatePipeWire();
  }
  static void TearDownTestSuite() {
    delete pipewire_;
    pipewire_ = nullptr;
  }
  void SetUp() override {
    if (!pipewire_->ok()) GTEST_SKIP() << "no PipeWire here: " << pipewire_->why_not();
  }

  // The reader's remote, watching the producer's node.
  struct Reader {
    std::shared_ptr<Remote> remote;
    std::shared_ptr<platform::pw::VideoNode> node;
  };
  static std::optional<Reader> read(TestProducer& producer) {
    const auto id = producer.node_id();
    if (!id) {
      ADD_FAILURE() << "the producer's node did not appear: " << pipewire_->log("pipewire.log");
      return std::nullopt;
    }
    auto remote = Remote::open(connect_socket(pipewire_->socket()));
    if (!remote) {
      ADD_FAILURE() << remote.error();
      return std::nullopt;
    }
    auto node = (*remote)->watch(*id);
    if (!node) {
      ADD_FAILURE() << node.error();
      return std::nullopt;
    }
    return Reader{*remote, *node};
  }

  static inline PrivatePipeWire* pipewire_ = nullptr;
};

// The first pixel that differs from the producer's picture (from `crop`'s corner on), as text; none when
// all match.
std::optional<std::string> first_difference(const platform::pw::VideoFrame& frame, spa_region crop = {}) {
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const std::uint8_t* p = frame.bgra.data() + (static_cast<std::size_t>(y) * frame.width + x) * 4;
      const auto want = TestProducer::bgr(x + crop.position.x, y + crop.position.y);
      if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2] || p[3] != 255) {
        return fmt::format("({}, {}): {} {} {} {}, want {} {} {} 255", x, y, p[0], p[1], p[2], p[3], want[0], want[1],
                           want[2]);
      }
    }
  }
  return std::nullopt;
}

TEST_F(PipeWireDmaBufTest, FramesArrivePixelExactFromDmaBufsAndSharedMemory) {
  struct Case {
    const char* name;
    Offer offer;
    bool dmabuf;  // whether the frames must come as DMA-BUFs
  };
  const Case cases[] = {
      {"linear DMA-BUF", {.modifiers = {kLinear}}, true},
      {"linear DMA-BUF at offsets, rows padded",
       {.modifiers = {kLinear}, .map_offset = 4196, .chunk_offset = 4160, .row_padding = 52},
       true},
      {"linear DMA-BUF cropped",
       {.modifiers = {kLinear}, .chunk_offset = 128, .row_padding = 8, .crop = {{10, 6}, {50, 40}}},
       true},
      {"linear among other layouts", {.modifiers = {kTiled, kLinear}, .shared_memory = true}, true},
      {"shared memory only", {.modifiers = {}, .shared_memory = true, .chunk_offset = 256, .row_padding = 16}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestProducer producer(pipewire_->socket(), c.offer);
    auto reader = read(producer);
    ASSERT_TRUE(reader);
    const auto frame = reader->node->next(0, kFrameBound);
    ASSERT_TRUE(frame) << reader->node->failure().value_or("no frame") << "\n" << pipewire_->log("wireplumber.log");
    const bool cropped = c.offer.crop.size.width > 0;
    EXPECT_EQ(frame->width, cropped ? static_cast<int>(c.offer.crop.size.width) : TestProducer::kWidth);
    EXPECT_EQ(frame->height, cropped ? static_cast<int>(c.offer.crop.size.height) : TestProducer::kHeight);
    EXPECT_EQ(first_difference(*frame, c.offer.crop), std::nullopt);
    EXPECT_EQ(producer.dmabuf_frames_sent() > 0, c.dmabuf);
    EXPECT_EQ(producer.dmabuf_frames_sent() == producer.frames_sent(), c.dmabuf);
    // Frames keep coming, each a new one.
    const auto later = reader->node->next(frame->sequence, kFrameBound);
    ASSERT_TRUE(later);
    EXPECT_GT(later->sequence, frame->sequence);
    EXPECT_EQ(first_difference(*later, c.offer.crop), std::nullopt);
  }
}

TEST_F(PipeWireDmaBufTest, BuffersOfADataTypeNotAskedForAreSkippedAndLoggedOnce) {
  // Every other buffer is a memfd (and black) in a DMA-BUF stream.
  testing::LogLines log;
  TestProducer producer(pipewire_->socket(), {.modifiers = {kLinear}, .mislabels = true});
  auto reader = read(producer);
  ASSERT_TRUE(reader);
  std::uint64_t seen = 0;
  int frames = 0;
  for (int read = 0; producer.mislabelled_frames_sent() < 5 || frames < 5; ++read) {
    ASSERT_LT(read, 1000) << "the producer sent " << producer.mislabelled_frames_sent() << " mislabelled frames";
    const auto frame = reader->node->next(seen, kFrameBound);
    ASSERT_TRUE(frame) << reader->node->failure().value_or("no frame");
    ASSERT_EQ(first_difference(*frame), std::nullopt);
    seen = frame->sequence;
    frames += producer.mislabelled_frames_sent() >= 5;
  }
  EXPECT_EQ(log.count("skipping buffers of data type"), 1u);
}

TEST_F(PipeWireDmaBufTest, ATiledLayoutGivesWayToSharedMemoryOrFailsTheNode) {
  // The producer already sends a GPU reader its frames in a tiled layout, and PipeWire hands a running
  // node's format to a reader that joins, whatever that reader asked for: the reader asks for shared memory
  // once, then reads it, or fails where the producer has only its tiled DMA-BUFs.
  for (const bool shared_memory : {true, false}) {
    SCOPED_TRACE(shared_memory ? "shared memory offered too" : "tiled DMA-BUFs only");
    TestProducer producer(pipewire_->socket(), {.modifiers = {kTiled, kLinear}, .shared_memory = shared_memory});
    const auto id = producer.node_id();
    ASSERT_TRUE(id);
    TiledConsumer gpu(pipewire_->socket(), *id);
    ASSERT_TRUE(testing::eventually([&] { return gpu.frames() > 0; })) << pipewire_->log("wireplumber.log");

    auto reader = read(producer);
    ASSERT_TRUE(reader);
    const auto frame = reader->node->next(0, kFrameBound);
    if (shared_memory) {
      ASSERT_TRUE(frame) << reader->node->failure().value_or("no frame");
      EXPECT_EQ(first_difference(*frame), std::nullopt);
      EXPECT_EQ(reader->node->failure(), std::nullopt);
    } else {
      EXPECT_EQ(frame, nullptr);
      EXPECT_EQ(reader->node->failure(),
                "The screencast's frames are in a GPU memory layout that cannot be read.");
      EXPECT_EQ(reader->node->latest(), nullptr);
    }
  }
}

}  // namespace
}  // namespace kestrovia::linux_test
