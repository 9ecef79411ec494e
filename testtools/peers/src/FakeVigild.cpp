/*
 * Puts the issues interface on one object, before the optional join, because join serves what is
 * registered by then.
 */
#include <peers/FakeVigild.hpp>

namespace testtools {

FakeVigild::FakeVigild(const std::string& address, FakeVigildOptions options) : IssuePublisher(address, name)
{
    addObject(issuesPath, {issuesInterfaceXml});
    if (options.joinBus)
        join();
}

FakeVigild::~FakeVigild()
{
    leave();
}

}  // namespace testtools
