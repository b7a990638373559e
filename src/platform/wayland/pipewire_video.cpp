#include "platform/wayland/pipewire_video.h"

#include <linux/dma-buf.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>
#include <spa/utils/string.h>
#pragma GCC diagnostic pop

#include "core/log.h"

namespace kestrovia::platform::pw {

namespace {

constexpr std::string_view kTarget = "kestrovia::pipewire";

// DRM's layout modifier for rows one after the other, the only GPU layout read here.
constexpr std::int64_t kLinearModifier = 0;

constexpr std::string_view kUnreadableLayout =
    "The screencast's frames are in a GPU memory layout that cannot be read.";

// Where each channel of a 32-bit pixel sits, for the formats taken.
struct Layout {
  int r, g, b;  // byte offsets
};

std::optional<Layout> layout_of(spa_video_format f) {
  switch (f) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA: return Layout{2, 1, 0};
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA: return Layout{0, 1, 2};
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB: return Layout{1, 2, 3};
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR: return Layout{3, 2, 1};
    default: return std::nullopt;
  }
}

// The video formats asked for: as linear DMA-BUFs first (the producer fixates the modifier), unless
// `with_dmabuf` is false, then in shared memory. Returns how many went into `out`.
std::uint32_t build_formats(spa_pod_builder& b, bool with_dmabuf, const spa_pod* out[2]) {
  spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
  spa_fraction rate_default{60, 1}, rate_min{0, 1}, rate_max{1000, 1};
  std::uint32_t n = 0;
  for (const bool dmabuf : {true, false}) {
    if (dmabuf && !with_dmabuf) continue;
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(
        &b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                               SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max), 0);
    if (dmabuf) {
      spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier,
                           SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
      spa_pod_frame choice;
      spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
      spa_pod_builder_long(&b, kLinearModifier);  // the default, then the one alternative
      spa_pod_builder_long(&b, kLinearModifier);
      spa_pod_builder_pop(&b, &choice);
    }
    out[n++] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
  }
  return n;
}

// What a format says of the buffers' memory.
struct Memory {
  bool open = false;                     // several modifiers still offered: the producer fixates one later
  std::optional<std::int64_t> modifier;  // DMA-BUFs in this GPU layout; none: shared memory
};

Memory memory_of(const spa_pod* format) {
  const spa_pod_prop* prop = spa_pod_find_prop(format, nullptr, SPA_FORMAT_VIDEO_modifier);
  if (!prop) return {};
  std::uint32_t n = 0, choice = SPA_CHOICE_None;
  const spa_pod* values = spa_pod_get_values(&prop->value, &n, &choice);
  if (!values || values->type != SPA_TYPE_Long || n == 0) return {.open = true, .modifier = std::nullopt};
  const auto* v = static_cast<const std::int64_t*>(SPA_POD_BODY_CONST(values));
  if (choice != SPA_CHOICE_None && std::any_of(v + 1, v + n, [&](std::int64_t x) { return x != v[0]; })) {
    return {.open = true, .modifier = std::nullopt};
  }
  return {.open = false, .modifier = v[0]};
}

// A DMA-BUF's memory for reading while this lives: mapped here when PipeWire has not mapped it, and
// between the kernel's start and end of CPU access, so what the GPU wrote is what is read. A file that is
// no real DMA-BUF (plain memory handed over as one) has no such bracket and is read as it is.
class DmaBufView {
 public:
  explicit DmaBufView(const spa_data& d) : fd_(d.fd) {
    if (d.data) {
      data_ = static_cast<const std::uint8_t*>(d.data);
    } else if (d.fd >= 0 && d.maxsize > 0) {
      const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
      const std::uint64_t start = d.mapoffset / page * page;
      length_ = static_cast<std::size_t>(d.mapoffset - start + d.maxsize);
      void* p = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, d.fd, static_cast<off_t>(start));
      if (p == MAP_FAILED) {
        error_ = fmt::format("mmap: {}", std::strerror(errno));
        return;
      }
      map_ = p;
      data_ = static_cast<const std::uint8_t*>(p) + (d.mapoffset - start);
    } else {
      error_ = "no memory to read";
      return;
    }
    if (fd_ >= 0) {
      const int rc = sync(DMA_BUF_SYNC_START);
      if (rc == 0) {
        synced_ = true;
      } else if (rc != ENOTTY) {
        error_ = fmt::format("DMA_BUF_IOCTL_SYNC: {}", std::strerror(rc));
        data_ = nullptr;
      }
    }
  }
  ~DmaBufView() {
    if (synced_) sync(DMA_BUF_SYNC_END);
    if (map_) ::munmap(map_, length_);
  }
  DmaBufView(const DmaBufView&) = delete;
  DmaBufView& operator=(const DmaBufView&) = delete;

  // The start of the buffer's data (where a chunk's offset counts from); null when it cannot be read.
  const std::uint8_t* data() const { return data_; }
  const std::string& error() const { return error_; }

 private:
  // 0, or the errno of the ioctl.
  int sync(std::uint64_t step) const {
    dma_buf_sync s{};
    s.flags = step | DMA_BUF_SYNC_READ;
    while (::ioctl(fd_, DMA_BUF_IOCTL_SYNC, &s) < 0) {
      if (errno != EINTR && errno != EAGAIN) return errno;
    }
    return 0;
  }

  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t length_ = 0;
  const std::uint8_t* data_ = nullptr;
  bool synced_ = false;
  std::string error_;
};

}  // namespace

// ---- one node ---------------------------------------------------------------------------------------------

std::shared_ptr<const VideoFrame> VideoNode::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::shared_ptr<const VideoFrame> VideoNode::next(std::uint64_t after, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, bound, [&] { return failure_ || (latest_ && latest_->sequence > after); });
  if (latest_ && latest_->sequence > after) return latest_;
  return nullptr;
}

std::optional<std::string> VideoNode::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void VideoNode::deliver(std::shared_ptr<const VideoFrame> frame) {
  {
    std::lock_guard lock(mutex_);
    latest_ = std::move(frame);
  }
  arrived_.notify_all();
}

void VideoNode::fail(std::string why) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(why);
  }
  arrived_.notify_all();
}

// ---- the remote ---------------------------------------------------------------------------------------------

struct Stream {
  Remote::Impl* remote = nullptr;
  std::shared_ptr<VideoNode> node;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_video_info_raw format{};
  bool has_format = false;
  std::optional<std::int64_t> modifier;  // the format's: its frames come as DMA-BUFs
  bool offers_dmabuf = true;             // the DMA-BUF formats are still among those asked for
  bool linked = false;                   // it reached the node once
  bool told_data_type = false;           // a buffer of a data type not asked for was logged
  bool told_dmabuf = false;              // a DMA-BUF that could not be read was logged
  // Frames are numbered on whichever of PipeWire's threads hands them over.
  std::atomic<std::uint64_t> sequence{0};
};

// A link into one of the streams, watched for an error: PipeWire tells a stream nothing when no format
// fits both ends.
struct LinkWatch {
  Remote::Impl* remote = nullptr;
  std::uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

struct Remote::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  spa_hook core_listener{};
  pw_registry* registry = nullptr;
  spa_hook registry_listener{};
  // Read without the loop's lock, which a stream converting a large frame may hold for most of the time.
  std::atomic<bool> broken{false};
  // Set before the loop is stopped. Each buffer the producer sends queues a call to convert the newest
  // frame on the loop's thread; where a conversion takes longer than a frame lasts (a large display on a
  // slow or busy machine), those calls pile up faster than they are run, and the loop reaches the request
  // to stop only after all of them. Once stopping, the calls give their buffers back at once.
  std::atomic<bool> stopping{false};
  std::list<Stream> streams;
  std::list<LinkWatch> links;
};

namespace {

void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* impl = static_cast<Remote::Impl*>(data);
  core::log_warn(kTarget, "pipewire: error on {}: {} ({})", id, message ? message : "", spa_strerror(res));
  if (id == PW_ID_CORE && res == -EPIPE) {
    impl->broken = true;
    for (auto& s : impl->streams) s.node->fail("The connection to PipeWire was lost.");
  }
}

void on_link_info(void* data, const pw_link_info* info) {
  auto* watch = static_cast<LinkWatch*>(data);
  if (!(info->change_mask & PW_LINK_CHANGE_MASK_STATE) || info->state != PW_LINK_STATE_ERROR) return;
  for (auto& s : watch->remote->streams) {
    if (!s.stream || pw_stream_get_node_id(s.stream) != info->input_node_id) continue;
    core::log_warn(kTarget, "pipewire: node {}: the link failed: {}", s.node->node_id(),
                   info->error ? info->error : "no reason given");
    // Shared memory was asked for in place of a GPU layout that cannot be read, and the producer has
    // nothing else to give.
    if (!s.offers_dmabuf) s.node->fail(std::string(kUnreadableLayout));
  }
}

const pw_link_events kLinkEvents = [] {
  pw_link_events e{};
  e.version = PW_VERSION_LINK_EVENTS;
  e.info = on_link_info;
  return e;
}();

// The links into the streams are watched.
void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* impl = static_cast<Remote::Impl*>(data);
  if (!type || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || !props) return;
  const char* input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
  std::uint32_t input_node = 0;
  if (!input || !spa_atou32(input, &input_node, 10)) return;
  if (std::none_of(impl->streams.begin(), impl->streams.end(), [&](const Stream& s) {
        return s.stream && pw_stream_get_node_id(s.stream) == input_node;
      })) {
    return;
  }
  auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(impl->registry, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
  if (!proxy) return;
  LinkWatch& watch = impl->links.emplace_back();
  watch.remote = impl;
  watch.id = id;
  watch.proxy = proxy;
  pw_link_add_listener(reinterpret_cast<pw_link*>(proxy), &watch.listener, &kLinkEvents, &watch);
}

void forget_link(LinkWatch& watch) {
  spa_hook_remove(&watch.listener);
  pw_proxy_destroy(watch.proxy);
}

// A node that leaves the graph ends its stream: PipeWire only pauses a stream whose node went away.
void on_global_remove(void* data, uint32_t id) {
  auto* impl = static_cast<Remote::Impl*>(data);
  for (auto& s : impl->streams) {
    if (s.node->node_id() == id) s.node->fail("The desktop stopped sharing the screen.");
  }
  impl->links.remove_if([&](LinkWatch& watch) {
    if (watch.id != id) return false;
    forget_link(watch);
    return true;
  });
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = on_global;
  e.global_remove = on_global_remove;
  return e;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = on_core_error;
  return e;
}();

void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
  auto* s = static_cast<Stream*>(data);
  core::log_debug(kTarget, "pipewire: node {}: {} -> {}", s->node->node_id(), pw_stream_state_as_string(old),
                  pw_stream_state_as_string(state));
  // Once linked, going back to unconnected means the compositor's node went away.
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) s->linked = true;
  if (state == PW_STREAM_STATE_ERROR) {
    s->node->fail(fmt::format("The screencast stream failed: {}", error ? error : "no reason given"));
  } else if (state == PW_STREAM_STATE_UNCONNECTED && s->linked) {
    s->node->fail("The screencast stream ended.");
  }
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<Stream*>(data);
  if (id != SPA_PARAM_Format) return;
  s->has_format = false;
  if (!param) return;
  uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw) {
    return;
  }
  const Memory memory = memory_of(param);
  if (memory.open) return;  // the producer's fixed format follows
  if (memory.modifier && *memory.modifier != kLinearModifier) {
    // A tiled or compressed layout is the GPU's own: its bytes are no rows of pixels. Shared memory is
    // asked for once; a producer that keeps to its layout ends the stream.
    if (!s->offers_dmabuf) {
      core::log_warn(kTarget, "pipewire: node {}: DMA-BUF modifier {:#x} again", s->node->node_id(),
                     static_cast<std::uint64_t>(*memory.modifier));
      s->node->fail(std::string(kUnreadableLayout));
      return;
    }
    core::log_info(kTarget, "pipewire: node {}: DMA-BUF modifier {:#x} cannot be read; asking for shared memory",
                   s->node->node_id(), static_cast<std::uint64_t>(*memory.modifier));
    s->offers_dmabuf = false;
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* formats[2];
    const std::uint32_t n = build_formats(b, false, formats);
    pw_stream_update_params(s->stream, formats, n);
    return;
  }
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  s->format = info;
  s->modifier = memory.modifier;
  s->has_format = layout_of(info.format).has_value();

  // DMA-BUFs for a DMA-BUF format, else plain or file-backed shared memory; the header (corrupt frames)
  // and crop metas.
  const int data_types =
      memory.modifier ? (1 << SPA_DATA_DmaBuf) : ((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd));
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[3];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                                                     SPA_PARAM_BUFFERS_dataType,
                                                                     SPA_POD_CHOICE_FLAGS_Int(data_types)));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
  pw_stream_update_params(s->stream, params, 3);
}

// The frame in `buf`, whose first data starts at `data`, as BGRA: its crop region, read at the chunk's
// offset and stride; null when the chunk is too small for it.
std::shared_ptr<VideoFrame> read_frame(const Stream& s, spa_buffer* buf, const spa_data& d, const std::uint8_t* data) {
  const auto layout = *layout_of(s.format.format);
  int x0 = 0, y0 = 0;
  int width = static_cast<int>(s.format.size.width), height = static_cast<int>(s.format.size.height);
  if (auto* crop =
          static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)));
      crop && spa_meta_region_is_valid(crop)) {
    x0 = std::clamp(crop->region.position.x, 0, width);
    y0 = std::clamp(crop->region.position.y, 0, height);
    width = std::min<int>(static_cast<int>(crop->region.size.width), width - x0);
    height = std::min<int>(static_cast<int>(crop->region.size.height), height - y0);
  }
  const int stride = d.chunk->stride > 0 ? d.chunk->stride : static_cast<int>(s.format.size.width) * 4;
  const auto* base = data + d.chunk->offset;
  const std::size_t available = std::min<std::size_t>(d.chunk->size, d.maxsize - std::min(d.maxsize, d.chunk->offset));
  if (width <= 0 || height <= 0 ||
      static_cast<std::size_t>(y0 + height - 1) * stride + static_cast<std::size_t>(x0 + width) * 4 > available) {
    return nullptr;
  }
  auto frame = std::make_shared<VideoFrame>();
  frame->width = width;
  frame->height = height;
  frame->bgra.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = base + static_cast<std::size_t>(y0 + y) * stride + static_cast<std::size_t>(x0) * 4;
    std::uint8_t* out = frame->bgra.data() + static_cast<std::size_t>(y) * width * 4;
    if (layout.b == 0 && layout.g == 1 && layout.r == 2) {
      std::memcpy(out, in, static_cast<std::size_t>(width) * 4);
      for (int x = 0; x < width; ++x) out[x * 4 + 3] = 255;
    } else {
      for (int x = 0; x < width; ++x, in += 4, out += 4) {
        out[0] = in[layout.b];
        out[1] = in[layout.g];
        out[2] = in[layout.r];
        out[3] = 255;
      }
    }
  }
  return frame;
}

void on_process(void* data) {
  auto* s = static_cast<Stream*>(data);
  // Only the newest buffer matters: older ones go back at once.
  pw_buffer* newest = nullptr;
  while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) {
    if (newest) pw_stream_queue_buffer(s->stream, newest);
    newest = b;
  }
  if (!newest) return;
  spa_buffer* buf = newest->buffer;
  auto give_back = [&] { pw_stream_queue_buffer(s->stream, newest); };
  if (s->remote->stopping.load()) return give_back();
  if (!s->has_format || buf->n_datas < 1 || !buf->datas[0].chunk) return give_back();
  if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
      h && (h->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
    return give_back();
  }
  const spa_data& d = buf->datas[0];
  const bool dmabuf = d.type == SPA_DATA_DmaBuf;
  const bool asked_for = s->modifier ? dmabuf : (d.type == SPA_DATA_MemPtr || d.type == SPA_DATA_MemFd);
  if (!asked_for) {
    if (!s->told_data_type) {
      s->told_data_type = true;
      core::log_warn(kTarget, "pipewire: node {}: skipping buffers of data type {} (asked for {})",
                     s->node->node_id(), d.type, s->modifier ? "DMA-BUF" : "shared memory");
    }
    return give_back();
  }
  if (d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return give_back();  // a pointer-only update

  std::shared_ptr<VideoFrame> frame;
  if (dmabuf) {
    const DmaBufView view(d);
    if (view.data()) {
      frame = read_frame(*s, buf, d, view.data());
    } else if (!s->told_dmabuf) {
      s->told_dmabuf = true;
      core::log_warn(kTarget, "pipewire: node {}: a DMA-BUF frame cannot be read: {}", s->node->node_id(),
                     view.error());
    }
  } else if (d.data) {
    frame = read_frame(*s, buf, d, static_cast<const std::uint8_t*>(d.data));
  }
  give_back();
  if (!frame) return;
  frame->sequence = s->sequence.fetch_add(1) + 1;
  frame->arrived = std::chrono::steady_clock::now();
  s->node->deliver(std::move(frame));
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state_changed;
  e.param_changed = on_param_changed;
  e.process = on_process;
  return e;
}();

}  // namespace

std::expected<std::shared_ptr<Remote>, std::string> Remote::open(int fd) {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  std::shared_ptr<Remote> remote(new Remote());
  remote->impl_ = std::make_unique<Impl>();
  Impl& impl = *remote->impl_;
  impl.loop = pw_thread_loop_new("pw-frames", nullptr);
  if (!impl.loop) {
    ::close(fd);
    return std::unexpected("PipeWire's loop could not be made.");
  }
  impl.context = pw_context_new(pw_thread_loop_get_loop(impl.loop), nullptr, 0);
  if (!impl.context) {
    ::close(fd);
    return std::unexpected("PipeWire's context could not be made.");
  }
  if (pw_thread_loop_start(impl.loop) < 0) {
    ::close(fd);
    return std::unexpected("PipeWire's loop could not start.");
  }
  pw_thread_loop_lock(impl.loop);
  impl.core = pw_context_connect_fd(impl.context, fd, nullptr, 0);
  if (impl.core) {
    pw_core_add_listener(impl.core, &impl.core_listener, &kCoreEvents, &impl);
    impl.registry = pw_core_get_registry(impl.core, PW_VERSION_REGISTRY, 0);
    if (impl.registry) pw_registry_add_listener(impl.registry, &impl.registry_listener, &kRegistryEvents, &impl);
  }
  pw_thread_loop_unlock(impl.loop);
  if (!impl.core) return std::unexpected("PipeWire did not accept the screencast's connection.");
  return remote;
}

Remote::~Remote() {
  if (!impl_) return;
  impl_->stopping = true;
  if (impl_->loop) pw_thread_loop_stop(impl_->loop);
  for (auto& s : impl_->streams) {
    if (s.stream) pw_stream_destroy(s.stream);
    s.node->fail("The screencast session ended.");
  }
  for (auto& watch : impl_->links) forget_link(watch);
  if (impl_->registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(impl_->registry));
  if (impl_->core) pw_core_disconnect(impl_->core);
  if (impl_->context) pw_context_destroy(impl_->context);
  if (impl_->loop) pw_thread_loop_destroy(impl_->loop);
}

bool Remote::broken() const { return impl_->broken.load(); }

std::expected<std::shared_ptr<VideoNode>, std::string> Remote::watch(std::uint32_t node_id) {
  pw_thread_loop_lock(impl_->loop);
  Stream& s = impl_->streams.emplace_back();
  s.remote = impl_.get();
  s.node = std::make_shared<VideoNode>(node_id);
  s.stream = pw_stream_new(impl_->core, "kestrovia-screencast",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!s.stream) {
    impl_->streams.pop_back();
    pw_thread_loop_unlock(impl_->loop);
    return std::unexpected("PipeWire could not make a stream.");
  }
  pw_stream_add_listener(s.stream, &s.listener, &kStreamEvents, &s);

  std::uint8_t buffer[2048];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[2];
  const std::uint32_t n_params = build_formats(b, true, params);
  const int rc = pw_stream_connect(
      s.stream, PW_DIRECTION_INPUT, node_id,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, n_params);
  auto node = s.node;
  if (rc < 0) {
    pw_stream_destroy(s.stream);
    impl_->streams.pop_back();
    pw_thread_loop_unlock(impl_->loop);
    return std::unexpected(fmt::format("PipeWire could not connect to the screencast: {}", spa_strerror(rc)));
  }
  pw_thread_loop_unlock(impl_->loop);
  return node;
}

}  // namespace kestrovia::platform::pw
