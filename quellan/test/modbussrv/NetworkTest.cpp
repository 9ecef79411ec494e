/*
 * Checks an interface address lookup and a socket set-up function against the real kernel. Socket
 * options are read back with getsockopt, and log messages are captured so that failures, which
 * surface as an empty string or a warning rather than an exception, can be recognised.
 */
#include "util/Network.hpp"

#include "JournalCapture.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

TEST(Network, TheFirstAddressOfLoIsTheLoopbackAddress)
{
    EXPECT_EQ(util::getFirstAddress("lo"), "127.0.0.1");
}

TEST(Network, NoNameOrAnInterfaceWithoutIPv4GivesNoAddress)
{
    testtools::JournalCapture journal;
    EXPECT_EQ(util::getFirstAddress(""), "");
    EXPECT_TRUE(journal.contains(LOG_WARNING, "No ifname given"));
    EXPECT_EQ(util::getFirstAddress("nosuchif0"), "");
    EXPECT_TRUE(journal.contains(LOG_WARNING, "No IPv4 found for IF 'nosuchif0'"));
}

TEST(Network, ConfigureSocketSetsKeepAliveAndReuse)
{
    testtools::JournalCapture journal;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    util::configureSocket(fd);
    // On Linux these keep-alive values start probing after 9 s of silence and give up after 3
    // probes 2 s apart, so a vanished peer is noticed after about 15 s.
    const struct {
        int level;
        int name;
        int value;
    } options[] = {
        {SOL_SOCKET, SO_REUSEADDR, 1},  {SOL_SOCKET, SO_REUSEPORT, 1}, {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPCNT, 3},  {IPPROTO_TCP, TCP_KEEPIDLE, 9}, {IPPROTO_TCP, TCP_KEEPINTVL, 2},
    };
    for (const auto& o : options) {
        SCOPED_TRACE(o.name);
        // No option expects -1, so a value that getsockopt left untouched cannot pass.
        int value = -1;
        socklen_t size = sizeof value;
        ASSERT_EQ(getsockopt(fd, o.level, o.name, &value, &size), 0);
        EXPECT_EQ(value, o.value);
    }
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "TCP_KEEPIDLE is 9"));
    EXPECT_TRUE(journal.messages(LOG_WARNING).empty());

    // A descriptor that is no socket: every option fails, nothing throws.
    const int notSocket = ::dup(STDERR_FILENO);
    journal.clear();
    util::configureSocket(notSocket);
    EXPECT_FALSE(journal.messages(LOG_WARNING).empty());
    ::close(notSocket);
    ::close(fd);
}

}  // namespace
