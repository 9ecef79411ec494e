#pragma once

#include <functional>
#include <vector>

#include <glib.h>

namespace gatewarden {

// Routes SIGINT and SIGTERM through GLib's unix signal source: the handler
// runs on the thread that iterates the default main context (the main
// loop), not in signal context, so it may log and quit the loop. A signal
// that arrives before the loop runs is handled once it does. The handler
// stays installed: a second signal calls it again. Removes its sources when
// destroyed.
class OsSignals {
public:
  using Handler = std::function<void(int signalNumber)>;

  explicit OsSignals(Handler handler);
  ~OsSignals();

  OsSignals(const OsSignals&) = delete;
  OsSignals& operator=(const OsSignals&) = delete;

private:
  struct Source {
    OsSignals* owner;
    int signalNumber;
  };
  static gboolean dispatch(gpointer data);

  Handler handler_;
  std::vector<Source> sources_;
  std::vector<guint> ids_;
};

}  // namespace gatewarden
