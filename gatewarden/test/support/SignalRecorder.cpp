#include "gatewarden/test/support/SignalRecorder.hpp"

#include <future>
#include <stdexcept>

#include "Deadline.hpp"

namespace gatewarden::test {

SignalRecorder::SignalRecorder(const std::string& address, const std::string& sender)
    : context_(Glib::MainContext::create()), loop_(Glib::MainLoop::create(context_)) {
  std::promise<bool> ready;
  auto subscribed = ready.get_future();
  thread_ = std::thread([&] { run(address, sender, [&ready](bool ok) { ready.set_value(ok); }); });
  // The thread always reports, within the time-outs of its bus calls; a
  // failed subscription ends it before the constructor gives up.
  if (!subscribed.get()) {
    thread_.join();
    throw std::runtime_error("SignalRecorder: cannot subscribe to the signals of " + sender);
  }
}

SignalRecorder::~SignalRecorder() {
  // Queued on the context, so it also ends a loop that has not begun to run.
  // A plain GLib source: no C++ object changes threads behind GLib's back.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_->gobj(), nullptr);
  g_source_attach(source, context_->gobj());
  g_source_unref(source);
  thread_.join();
}

void SignalRecorder::run(const std::string& address, const std::string& sender, std::function<void(bool)> ready) {
  g_main_context_push_thread_default(context_->gobj());
  Glib::RefPtr<Gio::DBus::Connection> connection;
  guint id = 0;
  try {
    connection = Gio::DBus::Connection::create_for_address_sync(
        address, Gio::DBus::CONNECTION_FLAGS_AUTHENTICATION_CLIENT | Gio::DBus::CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    id = connection->signal_subscribe(
        [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring& path,
               const Glib::ustring& interface, const Glib::ustring& member,
               const Glib::VariantContainerBase& parameters) {
          std::lock_guard<std::mutex> lock(mutex_);
          records_.push_back(std::string(path) + "|" + interface + "." + member + "|" +
                             (parameters ? parameters.print(true) : Glib::ustring("()")));
          recorded_.notify_all();
        },
        sender);
    // The match rule is in effect once the bus has answered a later call.
    connection->call_sync("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", Glib::VariantContainerBase(),
                          "org.freedesktop.DBus", 5000);
  } catch (...) {
    g_main_context_pop_thread_default(context_->gobj());
    ready(false);
    return;
  }
  ready(true);
  loop_->run();
  connection->signal_unsubscribe(id);
  connection->close_sync();
  // Deliveries still queued hold the subscription's callback; dispatching
  // them (they see it is gone) lets the bus library free it.
  while (context_->iteration(false)) {
  }
  g_main_context_pop_thread_default(context_->gobj());
}

std::vector<SignalRecorder::Record> SignalRecorder::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

void SignalRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

std::vector<SignalRecorder::Record> SignalRecorder::waitFor(std::size_t count,
                                                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  recorded_.wait_for(lock, testtools::scaled(timeout), [&] { return records_.size() >= count; });
  return records_;
}

std::vector<std::string> SignalRecorder::statusesOf(unsigned board) const {
  const std::string prefix = "/com/kovanta/Gatewarden1/PowerBoards/" + std::to_string(board) +
                             "|org.freedesktop.DBus.Properties.PropertiesChanged|"
                             "('com.kovanta.Authorization1.State', {'ChargingAuthStatus': <uint32 ";
  std::vector<std::string> statuses;
  for (const Record& record : records()) {
    if (record.rfind(prefix, 0) == 0) {
      statuses.push_back(record.substr(prefix.size(), record.find('>', prefix.size()) - prefix.size()));
    }
  }
  return statuses;
}

}  // namespace gatewarden::test
