#include "gatewarden/src/OsSignals.hpp"

#include <csignal>

#include <glib-unix.h>

namespace gatewarden {

OsSignals::OsSignals(Handler handler) : handler_(std::move(handler)) {
  // Reserved first: the sources keep pointers into the vector.
  sources_ = {{this, SIGINT}, {this, SIGTERM}};
  for (Source& source : sources_) {
    ids_.push_back(g_unix_signal_add(source.signalNumber, &OsSignals::dispatch, &source));
  }
}

OsSignals::~OsSignals() {
  for (const guint id : ids_) {
    g_source_remove(id);
  }
}

gboolean OsSignals::dispatch(gpointer data) {
  const auto* source = static_cast<const Source*>(data);
  try {
    source->owner->handler_(source->signalNumber);
  } catch (...) {
    // Nothing may leave through the GLib callback; the next signal tries again.
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace gatewarden
