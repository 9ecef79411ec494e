// The state object as a gmock double, as the Modbus server's tests use it;
// here it checks the EVSE state logic on top of the two peer reads.
#include "nmstate/QuellanState.hpp"

#include "dbus/ProxyContainer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::Return;

class MockState : public nmstate::QuellanState {
public:
    explicit MockState(dbus::ProxyContainer& proxies) : QuellanState(proxies, NoStorage{}) {}
    MOCK_METHOD(bool, isSystemReady, (), (override));
    MOCK_METHOD(bool, existEvseErrors, (), (override));
    MOCK_METHOD(unsigned, getPort, (), (override));
    MOCK_METHOD(void, emitNewIssues, (uint32_t, const std::vector<std::string>&), (override));
    MOCK_METHOD(void, emitClearedIssues, (uint32_t, const std::vector<std::string>&), (override));
};

TEST(MockState, ServesItsMockedOperationsAndRefusesTheStorageOnes)
{
    dbus::ProxyContainer proxies;
    MockState state(proxies);
    EXPECT_CALL(state, getPort()).WillOnce(Return(1502u));
    EXPECT_EQ(state.getPort(), 1502u);
    EXPECT_THROW(state.getDlmFreeBuffer(), std::logic_error);
    EXPECT_EQ(&state.getProxyContainer(), &proxies);
    EXPECT_CALL(state, emitNewIssues(::testing::_, std::vector<std::string>{"CB28"}));
    state.addIssues({nmstate::Issue::CB28});
}

TEST(MockState, EvseStateAsksMorvendUntilItWasReadyOnce)
{
    dbus::ProxyContainer proxies;
    MockState state(proxies);
    ::testing::InSequence order;
    EXPECT_CALL(state, isSystemReady()).WillOnce(Return(false));
    EXPECT_CALL(state, isSystemReady()).WillOnce(Return(true));
    EXPECT_CALL(state, existEvseErrors()).WillOnce(Return(false));
    EXPECT_CALL(state, existEvseErrors()).WillOnce(Return(true));
    EXPECT_EQ(state.getEvseState(), 0u);
    EXPECT_EQ(state.getEvseState(), 1u);
    EXPECT_EQ(state.getEvseState(), 2u);  // ready is not asked again
}

}  // namespace
