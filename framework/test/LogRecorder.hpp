#pragma once

// The daemons' tests name the journal capture of testtools/journal
// LogRecorder: records as (priority, message) pairs, count and
// countContaining.
#include <JournalCapture.hpp>

using LogRecorder = testtools::LogRecorder;
