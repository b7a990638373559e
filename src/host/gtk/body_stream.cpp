#include "host/gtk/body_stream.h"

#if defined(__SANITIZE_THREAD__)
#define KESTROVIA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTROVIA_THREAD_SANITIZER 1
#endif
#endif

#ifdef KESTROVIA_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace kestrovia::host::gtk {

namespace {

// GIO runs one operation of a stream at a time (it marks the stream pending), the asynchronous reads on
// its own worker threads, and hands the stream from thread to thread through locks of its own that
// ThreadSanitizer cannot see. Each operation takes the stream over from the one before it, wherever that
// ran; in other builds this is nothing.
class StreamTurn {
 public:
  explicit StreamTurn(GInputStream* stream) : stream_(stream) {
#ifdef KESTROVIA_THREAD_SANITIZER
    __tsan_acquire(stream_);
#endif
  }
  ~StreamTurn() {
#ifdef KESTROVIA_THREAD_SANITIZER
    __tsan_release(stream_);
#endif
  }
  StreamTurn(const StreamTurn&) = delete;
  StreamTurn& operator=(const StreamTurn&) = delete;

 private:
  [[maybe_unused]] GInputStream* stream_;
};

struct KvBodyStream {
  GInputStream parent;
  std::shared_ptr<BodySource>* source;
};

struct KvBodyStreamClass {
  GInputStreamClass parent_class;
};

GType kv_body_stream_get_type();

KvBodyStream* body(GInputStream* stream) {
  return G_TYPE_CHECK_INSTANCE_CAST(stream, kv_body_stream_get_type(), KvBodyStream);
}

gssize body_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  StreamTurn turn(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  auto* self = body(stream);
  if (!self->source || !*self->source) return 0;
  auto read = (*self->source)->read(static_cast<char*>(buffer), count);
  if (!read) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, read.error().message.c_str());
    return -1;
  }
  return static_cast<gssize>(*read);
}

gboolean body_close(GInputStream* stream, GCancellable*, GError**) {
  StreamTurn turn(stream);
  auto* self = body(stream);
  if (self->source) self->source->reset();
  return TRUE;
}

void body_finalize(GObject* object) {
  auto* self = body(G_INPUT_STREAM(object));
  {
    StreamTurn turn(G_INPUT_STREAM(object));
    delete self->source;
    self->source = nullptr;
  }
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void body_class_init(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->finalize = body_finalize;
  auto* stream_class = G_INPUT_STREAM_CLASS(klass);
  stream_class->read_fn = body_read;
  stream_class->close_fn = body_close;
}

// GLib hands a finalized stream's memory to the next object it makes through allocator caches of its own
// (whichever thread let the last reference go): a new stream takes its place over from the stream that was
// there before, as an operation takes the stream over from the one before it.
void body_init(GTypeInstance* instance, gpointer) {
  StreamTurn turn(reinterpret_cast<GInputStream*>(instance));
  reinterpret_cast<KvBodyStream*>(instance)->source = nullptr;
}

GType kv_body_stream_get_type() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(KvBodyStreamClass);
    info.class_init = body_class_init;
    info.instance_size = sizeof(KvBodyStream);
    info.instance_init = body_init;
    return g_type_register_static(G_TYPE_INPUT_STREAM, "KvBodyStream", &info, GTypeFlags(0));
  }();
  return type;
}

}  // namespace

GInputStream* body_stream_new(std::shared_ptr<BodySource> source) {
  auto* stream = static_cast<KvBodyStream*>(g_object_new(kv_body_stream_get_type(), nullptr));
  StreamTurn turn(G_INPUT_STREAM(stream));
  stream->source = new std::shared_ptr<BodySource>(std::move(source));
  return G_INPUT_STREAM(stream);
}

}  // namespace kestrovia::host::gtk
