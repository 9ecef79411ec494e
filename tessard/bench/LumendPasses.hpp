#pragma once

// lumend's calls of tessard, for the benchmarks of this folder: the
// limitation as lumend gives it, its one lane to tessard and its evaluation
// passes, without lumend's profiles (a wish stands for the limit its
// profiles give).

#include "framework/dbus/PeerLane.hpp"

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tessardbench {

inline const std::string tessardName = "com.kovanta.tessard";
// The station's object and board 1's, each with the PowerBoard interface.
inline const std::string stationPath = "/com/kovanta/PowerBoardManager2/PowerBoards";
inline const std::string boardPath = stationPath + "/1";
inline const std::string boardInterface = "com.kovanta.PowerBoardManager2.PowerBoard";

// The argument of UpdateChargingLimitations as lumend gives it: a current
// limit on three phases.
inline Glib::VariantContainerBase limitation(std::int32_t mA)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(
        {{"currentLimit", Glib::Variant<gint32>::create(mA)}, {"numberPhases", Glib::Variant<guint32>::create(3)}}));
}

// lumend's calls of tessard: its one lane to tessard (the framework's
// defaults, as lumend's dbus::Tessard makes it, on a connection of its
// own) and its evaluation, a pass every second on a thread of its own. A
// pass sends the station's limitation when the wish differs from the one
// sent last or that call failed, and then board 1's when the same holds for
// it or the station was called in the pass; every call is a wish of one key
// (tessard applies the limitation of any of its objects to its one board),
// waits 25 s and counts as failed when it is not answered by then.
class LumendPasses {
public:
    // Starts the passes; the calls go out on `connection`. Nothing is sent
    // before the first want().
    explicit LumendPasses(const Glib::RefPtr<Gio::DBus::Connection>& connection)
        : lane_(framework::dbus::PeerLane::of(tessardName, settingsOf(connection))), thread_([this] { run(); })
    {
    }
    // Stops the passes once the one that runs is done (each of its calls
    // may wait its 25 s).
    ~LumendPasses()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    LumendPasses(const LumendPasses&) = delete;
    LumendPasses& operator=(const LumendPasses&) = delete;

    // The limit (mA) the passes deliver from the next one on; any thread.
    void want(std::int32_t mA)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted_ = mA;
    }
    // Both calls of `mA` were answered, and no pass runs.
    bool delivered(std::int32_t mA) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !passing_ && station_.mA == mA && station_.taken && board_.mA == mA && board_.taken;
    }

private:
    struct Sent {
        std::int32_t mA = -1;
        bool taken = false;
    };

    static framework::dbus::PeerLane::Settings settingsOf(const Glib::RefPtr<Gio::DBus::Connection>& connection)
    {
        framework::dbus::PeerLane::Settings settings;
        settings.connection = connection;
        return settings;
    }

    // As lumend's scheduler: a pass that used up its second is followed at
    // once, and missed seconds are not made up.
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            pass(lock);
            wake_.wait_until(lock, next, [this] { return stop_; });
        }
    }

    // With `lock` held; released while tessard is called.
    void pass(std::unique_lock<std::mutex>& lock)
    {
        const std::int32_t wanted = wanted_;
        if (wanted < 0)
            return;
        const bool station = station_.mA != wanted || !station_.taken;
        const bool board = station || board_.mA != wanted || !board_.taken;
        passing_ = true;
        lock.unlock();
        const bool stationTaken = station && send(stationPath, wanted);
        lock.lock();
        if (station)
            station_ = {wanted, stationTaken};
        lock.unlock();
        const bool boardTaken = board && send(boardPath, wanted);
        lock.lock();
        if (board)
            board_ = {wanted, boardTaken};
        passing_ = false;
    }

    bool send(const std::string& path, std::int32_t mA)
    {
        try {
            (void)lane_->call({path, boardInterface, "UpdateChargingLimitations", limitation(mA),
                               framework::dbus::PeerLane::Kind::Wish, "tessard's charging limitation", {},
                               std::chrono::milliseconds(25000)});
            return true;
        } catch (const Glib::Error&) {
            return false;  // past the time-out, or overtaken
        }
    }

    const std::shared_ptr<framework::dbus::PeerLane> lane_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::int32_t wanted_ = -1;  // none yet
    bool passing_ = false;
    Sent station_;
    Sent board_;
    std::thread thread_;  // last: it uses the members above
};

}  // namespace tessardbench
