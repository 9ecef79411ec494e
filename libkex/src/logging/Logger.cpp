#include <kex/logging/Logger.hpp>

#include <systemd/sd-journal.h>

#include <atomic>

namespace logging {

namespace {

std::atomic<JournalPrintFunction> currentPrintFunction{&sd_journal_print_with_location};

}  // namespace

JournalPrintFunction journalPrintFunction() noexcept
{
    return currentPrintFunction.load(std::memory_order_acquire);
}

JournalPrintFunction setJournalPrintFunction(JournalPrintFunction function) noexcept
{
    if (function == nullptr)
        function = &sd_journal_print_with_location;
    return currentPrintFunction.exchange(function, std::memory_order_acq_rel);
}

}  // namespace logging
