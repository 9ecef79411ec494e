/*
 * Runs an action and turns the way it ends into a gtest result, so that a failed expectation shows
 * what was thrown instead.
 */
#pragma once

#include <functional>
#include <giomm/dbuserror.h>
#include <gtest/gtest.h>
#include <string>

namespace tessardtest {

// Whether `action` throws a Gio::DBus::Error with this code and text.
inline ::testing::AssertionResult throwsDBusError(const std::function<void()>& action, Gio::DBus::Error::Code code,
                                                  const std::string& text)
{
    try {
        action();
    } catch (const Gio::DBus::Error& e) {
        // Code and text must both match exactly.
        if (e.code() == code && e.what() == text)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw code " << e.code() << " \"" << e.what() << "\"";
    } catch (...) {
        // Keeps a foreign exception from ending the calling test early.
        return ::testing::AssertionFailure() << "threw something other than Gio::DBus::Error";
    }
    return ::testing::AssertionFailure() << "threw nothing";
}

}  // namespace tessardtest
