#include "host/gtk/body_stream.h"

namespace kestrovia::host::gtk {

namespace {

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
  auto* self = body(stream);
  if (self->source) self->source->reset();
  return TRUE;
}

void body_finalize(GObject* object) {
  auto* self = body(G_INPUT_STREAM(object));
  delete self->source;
  self->source = nullptr;
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void body_class_init(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->finalize = body_finalize;
  auto* stream_class = G_INPUT_STREAM_CLASS(klass);
  stream_class->read_fn = body_read;
  stream_class->close_fn = body_close;
}

void body_init(GTypeInstance* instance, gpointer) {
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
  stream->source = new std::shared_ptr<BodySource>(std::move(source));
  return G_INPUT_STREAM(stream);
}

}  // namespace kestrovia::host::gtk
