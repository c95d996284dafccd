/*
 * Serves a byte range of a file as a GInputStream subclass. open_file_range() opens the descriptor
 * and sets the window from `next` to `end`; GIO then calls the read function, which moves `next`
 * forward, and the close function, which gives the descriptor back.
 */
#include "desktop/shell/bounded_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

struct TovuRangeStream {
  GInputStream parent;
  int fd;
  uint64_t next;
  uint64_t end;
};

struct TovuRangeStreamClass {
  GInputStreamClass parent;
};

G_DEFINE_TYPE(TovuRangeStream, tovu_range_stream, G_TYPE_INPUT_STREAM)

static gssize tovu_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                                     GError** error) {
  auto* self = reinterpret_cast<TovuRangeStream*>(stream);
  // With next 100 and end 150, a request for 4096 bytes asks for 50; once next equals end, the 0
  // returned tells GIO the stream is over.
  const uint64_t want = std::min<uint64_t>(count, self->end - self->next);
  if (want == 0) return 0;
  ssize_t got;
  do {
    // Reads at an explicit position, so `next` alone tracks progress; a call interrupted by a
    // signal is repeated.
    got = pread(self->fd, buffer, want, static_cast<off_t>(self->next));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(errno), g_strerror(errno));
    return -1;
  }
  // A file cut short since it was measured ends the body early.
  if (got == 0) self->end = self->next;
  self->next += static_cast<uint64_t>(got);
  return got;
}

static gboolean tovu_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<TovuRangeStream*>(stream);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  return TRUE;
}

static void tovu_range_stream_class_init(TovuRangeStreamClass* klass) {
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = tovu_range_stream_read;
  stream->close_fn = tovu_range_stream_close;
}

// -1 means no descriptor, since 0 is a valid one; close skips it.
static void tovu_range_stream_init(TovuRangeStream* self) { self->fd = -1; }

namespace tovu::desktop::shell {

GInputStream* open_file_range(const std::filesystem::path& file, uint64_t offset, uint64_t length) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* stream = static_cast<TovuRangeStream*>(g_object_new(tovu_range_stream_get_type(), nullptr));
  stream->fd = fd;
  stream->next = offset;
  stream->end = offset + length;
  return G_INPUT_STREAM(stream);
}

}  // namespace tovu::desktop::shell
