#include "tessard/src/app/App.hpp"

#include "bluetooth/ConnectionStatus.hpp"
#include "dbus/AuthorisationWithdrawal.hpp"
#include "dbus/DBusServices.hpp"
#include "dbus/EvseStateObserverSignals.hpp"
#include "dbus/ExceptionText.hpp"
#include "dbus/Listener.hpp"
#include "tessard/src/charging/ChargingSignalRouter.hpp"
#include "tessard/src/powerboard/PowerBoard.hpp"
#include "tessard/src/setup/PowerBoardSetup.hpp"

#include "framework/BootId.hpp"
#include "framework/Logger.hpp"
#include "framework/UnixSignals.hpp"

#include <algorithm>
#include <functional>

namespace tessard {

namespace {

// Called on the main loop's context by the framework's UnixSignals, not in
// signal context. A signal that came before the loop ran is handled as soon
// as it runs.
void onSignal(int signalNumber)
{
    WALLBOX_LOG(LOG_DEBUG, "Signal received: %d", signalNumber);
    dbus::DBusServices::stop();
}

// tessard's one board with its one connector: every board field is the
// PowerBoard, every charging field the router.
dbus::Dependencies dependenciesOf(PowerBoardManager::PowerBoard& board, Charging::ChargingSignalRouter& router)
{
    dbus::Dependencies d;
    d.ocppChargingServices = &router;
    d.ocppPowerBoardServices = &board;
    d.rebootChargingServices = &router;
    d.rebootPowerBoardServices = &board;
    d.comBoardStatus = &board;
    d.powerBoardStatus = {&board};
    d.connectorStatus = {{&board}};
    d.systemConfiguration = &board;
    d.powerBoardsConfiguration = &board;
    d.powerBoardConfigurations = {&board};
    d.connectorConfigurations = {{&board}};
    d.chargingSystemConfiguration = &router;
    d.chargingPowerBoardsConfiguration = &router;
    d.chargingConfigurations = {&router};
    d.chargingConnectorConfigurations = {{&router}};
    d.chargingServices = &board;
    d.chargingServicesPerBoard = {&board};
    d.state2Issues = &board;
    d.state2IssuesPerBoard = {&board};
    d.state2IssuesPerConnector = {{&board}};
    return d;
}

}  // namespace

void App::ServicesDeleter::operator()(dbus::DBusServices* services) const
{
    dbus::DBusServices::destroy(services);
}

App::App(Settings settings, unsigned timeScale, unsigned boardTimeScale)
    : settings_(std::move(settings)), timeScale_(std::clamp(timeScale, 1u, 1000u)),
      boardTimeScale_(std::clamp(boardTimeScale, 1u, 1000u))
{
}

App::~App()
{
    tearDown();
}

int App::run()
{
    if (timeScale_ != 1)
        WALLBOX_LOG(LOG_DEBUG, "Own periods divided by %u", timeScale_);
    if (boardTimeScale_ != 1)
        WALLBOX_LOG(LOG_DEBUG, "The PowerBoard's communication time-out counted %u times shorter", boardTimeScale_);
    WALLBOX_LOG(LOG_INFO, "Start to create tessard components");
    if (!createCore())
        return 1;
    WALLBOX_LOG(LOG_INFO, "Creating tessard components done");
    WALLBOX_LOG(LOG_INFO, "Start to initialize tessard components");
    if (!initializeCore())
        return 1;
    WALLBOX_LOG(LOG_INFO, "Initializing tessard components done");
    signals_ = std::make_unique<framework::UnixSignals>(onSignal);
    WALLBOX_LOG(LOG_INFO, "Start to initialize DBus communication");
    try {
        startDBus();
    } catch (...) {
        WALLBOX_LOG(LOG_CRIT, "Failed to initialize DBus communication: %s", dbus::currentExceptionText().c_str());
        tearDown();
        return 1;
    }
    WALLBOX_LOG(LOG_INFO, "Initialization done.");
    const bool stopped = runMainLoop();
    markShutdown();
    WALLBOX_LOG(LOG_INFO, "Cleaning up!");
    tearDown();
    WALLBOX_LOG(LOG_INFO, "Exiting!");
    return stopped ? 0 : 1;
}

bool App::createCore()
{
    try {
        PowerBoardManager::PowerBoardOptions options;
        options.bootId = framework::currentBootId();
        options.setupRetryDelay /= timeScale_;
        options.configurationStoreInterval /= timeScale_;
        options.sessionEndRecheck /= timeScale_;
        options.enableSettle /= timeScale_;
        options.lostEnableThird /= timeScale_;
        options.lostEnableLater /= timeScale_;
        options.drawFollowTime /= timeScale_;
        options.limitResendPace /= timeScale_;
        options.boardCommunicationTimeout /= boardTimeScale_;
        board_ = std::make_unique<PowerBoardManager::PowerBoard>(settings_.uart, settings_.communication,
                                                                 settings_.updates, 1, std::move(options));
    } catch (...) {
        WALLBOX_LOG(LOG_CRIT, "Failed to create Tessard: %s", dbus::currentExceptionText().c_str());
        return false;
    }
    try {
        configuring::FileStoreSettings files;
        files.storeInterval /= timeScale_;
        router_ = std::make_unique<Charging::ChargingSignalRouter>(*board_, std::string(), files);
    } catch (...) {
        WALLBOX_LOG(LOG_CRIT, "Failed to create tessard components: %s", dbus::currentExceptionText().c_str());
        tearDown();
        return false;
    }
    return true;
}

bool App::initializeCore()
{
    try {
        board_->initialize();
        return true;
    } catch (...) {
        WALLBOX_LOG(LOG_CRIT, "Failed to initialize tessard members: %s", dbus::currentExceptionText().c_str());
        tearDown();
        return false;
    }
}

void App::startDBus()
{
    dependencies_ = dependenciesOf(*board_, *router_);
    services_.reset(dbus::DBusServices::create(dependencies_, {1}));
    // The peers' values reach the board on the ordered call worker, never
    // on the main loop, which keeps answering while the board is slow.
    // gatewarden and morvend are read again until they answer: a read
    // counts as failed after 5 s and stays in flight until it is answered;
    // one answered with an error or without a value is asked again after
    // 1 s doubling up to 1 min.
    framework::dbus::PeerReaderSettings reads;
    reads.timeout /= timeScale_;
    reads.retry.first /= timeScale_;
    reads.retry.longest /= timeScale_;
    listener_ = std::make_unique<dbus::Listener>(
        dependencies_,
        [services = services_.get()](std::function<void()> work) { services->deliverInOrder(std::move(work)); },
        dbus::Listener::defaultAuthorisationWait / timeScale_, reads);
    // Reboot kind 2 has gatewarden withdraw its authorisation, asked again
    // until gatewarden reports 0; the calls are asynchronous on the main loop.
    dbus::AuthorisationWithdrawal::Settings withdrawal;
    withdrawal.timeout /= timeScale_;
    withdrawal.firstRetry /= timeScale_;
    withdrawal.longestRetry /= timeScale_;
    withdrawal_ = std::make_unique<dbus::AuthorisationWithdrawal>(
        [listener = listener_.get()] { return listener->authorisationStatus(0); },
        // After gatewarden's 0 that the listener has handed on.
        [services = services_.get(), board = board_.get()] {
            services->deliverInOrder([board] { board->onAuthorisationWithdrawn(); });
        },
        withdrawal);
    listener_->setAuthorisationObserver([withdrawal = withdrawal_.get()](std::size_t board) {
        if (board == 0)
            withdrawal->statusReported();
    });
    board_->setAuthorisationWithdrawal([withdrawal = withdrawal_.get()] { withdrawal->ask(); });
    // On the connection that owns the name, so that a peer which follows the
    // name hears them; in the order the board's changes happened.
    evseSignals_ = std::make_unique<dbus::EvseStateObserverSignals>();
    board_->registerEvseStateObserver(evseSignals_.get());
    evseSignalsRegistered_ = true;
    WALLBOX_LOG(LOG_INFO, "Initializing DBus communication done");
    if (settings_.bluetooth) {
        bluetoothstatus::ConnectionStatusSettings bluetoothSettings;
        bluetoothSettings.reestablishCommunication = &PowerBoardManager::PowerBoardSetup::establishCommunication;
        bluetoothSettings.scanPeriod /= timeScale_;
        bluetoothSettings.waitStep /= timeScale_;
        bluetooth_ = std::make_unique<bluetoothstatus::ConnectionStatus>(board_.get(), bluetoothSettings);
        WALLBOX_LOG(LOG_DEBUG, "Initializing bluetooth observer components done");
    }
}

bool App::runMainLoop()
{
    switch (services_->run()) {
    case dbus::DBusServices::Outcome::Stopped:
        return true;
    case dbus::DBusServices::Outcome::RegistrationFailed:
        // Logged at priority 2 by the server.
        return false;
    case dbus::DBusServices::Outcome::NameLost:
        WALLBOX_LOG(LOG_CRIT, "Stopping: the bus name is owned by another process");
        return false;
    case dbus::DBusServices::Outcome::ConnectionLost:
        WALLBOX_LOG(LOG_CRIT, "Stopping: the connection to the system bus is lost");
        return false;
    }
    return false;
}

void App::markShutdown()
{
    // The board then knows the controller is no longer in service; morvend's
    // SystemReady clears the flag after the next start.
    try {
        board_->addComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus::SystemNotReady);
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Failed to report the shutdown to the power board: %s",
                     dbus::currentExceptionText().c_str());
    }
}

void App::tearDown()
{
    bluetooth_.reset();
    if (board_)
        board_->setAuthorisationWithdrawal({});
    if (listener_)
        listener_->setAuthorisationObserver({});
    // It asks the listener.
    withdrawal_.reset();
    // Its handlers call the core.
    listener_.reset();
    if (evseSignalsRegistered_) {
        board_->unregisterEvseStateObserver(evseSignals_.get());  // waits for a delivery in progress
        evseSignalsRegistered_ = false;
    }
    // Takes its callbacks back from the core and waits for the calls still
    // in the core, so it goes while the core is complete.
    services_.reset();
    router_.reset();
    board_.reset();
    evseSignals_.reset();
}

}  // namespace tessard
