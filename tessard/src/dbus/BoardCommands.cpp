/*
 * Unpacks and checks the arguments of board commands and picks the lane a reboot runs on. The
 * checks build on each other: the state check reads through the unsigned reader, which reads
 * through the bounds-checked accessor. Bad input leaves them as an exception, which the lane
 * choice alone swallows.
 */
#include "dbus/BoardCommands.hpp"

#include <stdexcept>
#include <vector>

namespace dbus::commands {

Glib::VariantContainerBase emptyReply()
{
    return Glib::VariantContainerBase::create_tuple(std::vector<Glib::VariantBase>{});
}

Glib::VariantBase argument(const Glib::VariantContainerBase& parameters, std::size_t index)
{
    // A default-constructed container wraps no GVariant, so gobj() is tested before the children
    // are counted.
    if (!parameters.gobj() || index >= parameters.get_n_children())
        throw std::out_of_range("missing argument " + std::to_string(index));
    Glib::VariantBase child;
    parameters.get_child(child, index);
    return child;
}

std::uint32_t uintArgument(const Glib::VariantContainerBase& parameters, std::size_t index)
{
    return Glib::VariantBase::cast_dynamic<Glib::Variant<std::uint32_t>>(argument(parameters, index)).get();
}

std::uint32_t availabilityState(const Glib::VariantContainerBase& parameters)
{
    const std::uint32_t state = uintArgument(parameters, 0);
    if (state != 0 && state != 1)
        throw std::invalid_argument("Either 'unavailable' or 'available' is supported as availability state");
    return state;
}

Interface::Execution rebootExecution(const Glib::VariantContainerBase& parameters)
{
    try {
        const std::uint32_t kind = uintArgument(parameters, 0);
        if (kind == 2 || kind == 3)
            return Interface::Execution::Alone;
    } catch (const std::exception&) {
        // The call itself reports the bad argument.
    }
    // A missing or wrongly typed kind lands here too.
    return Interface::Execution::Serial;
}

}  // namespace dbus::commands
