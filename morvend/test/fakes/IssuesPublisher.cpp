/*
 * Publishes issue listings and issue signals for objects of a fake service. A listing is kept per
 * path in listings_, under its mutex, and GetListing reads it at call time. Listings and signals
 * are independent: emitting changes no listing, and setting a listing emits nothing, so a test
 * that wants both to agree must do both.
 */
#include "IssuesPublisher.hpp"

const char* IssuesPublisher::interfaceXml()
{
    return "  <interface name='com.kovanta.State2.Issues'>\n"
           "    <method name='GetListing'>\n"
           "      <arg type='a(us)' name='activeIssues' direction='out'/>\n"
           "    </method>\n"
           "    <signal name='ClearedIssues'>\n"
           "      <arg type='u' name='timestamp' direction='out'/>\n"
           "      <arg type='as' name='Issues' direction='out'/>\n"
           "    </signal>\n"
           "    <signal name='NewIssues'>\n"
           "      <arg type='u' name='timestamp' direction='out'/>\n"
           "      <arg type='as' name='Issues' direction='out'/>\n"
           "    </signal>\n"
           "  </interface>\n";
}

void IssuesPublisher::serve(const std::string& path, const std::string& nodeXml)
{
    {
        std::lock_guard<std::mutex> lock(listings_->mutex);
        // Creates an empty listing if the path has none, and keeps one that setListing stored
        // before the object was served.
        listings_->byPath[path];
    }
    service_.serve(path, nodeXml.empty() ? std::string("<node>\n") + interfaceXml() + "</node>" : nodeXml);
    // The handler copies the listings_ pointer and the path instead of capturing this. It looks
    // the listing up on every call, so a later setListing shows in the next reply.
    service_.onMethod(path, interfaceName, "GetListing", [listings = listings_, path](const testtools::FakeService::Call&) {
        std::vector<std::tuple<guint32, Glib::ustring>> pairs;
        {
            std::lock_guard<std::mutex> lock(listings->mutex);
            for (const auto& [timestamp, id] : listings->byPath[path])
                pairs.emplace_back(timestamp, id);
        }
        return Glib::VariantContainerBase::create_tuple(
            Glib::Variant<std::vector<std::tuple<guint32, Glib::ustring>>>::create(pairs));
    });
}

void IssuesPublisher::setListing(const std::string& path, Listing listing)
{
    std::lock_guard<std::mutex> lock(listings_->mutex);
    // Replaces the whole listing of the path; entries missing from the new one are gone.
    listings_->byPath[path] = std::move(listing);
}

void IssuesPublisher::emit(const std::string& path, const char* member, std::uint32_t timestamp,
                           const std::vector<std::string>& ids)
{
    // An empty ids still sends the signal, with the timestamp and an empty list.
    const std::vector<Glib::ustring> names(ids.begin(), ids.end());
    service_.emitSignal(path, interfaceName, member,
                        Glib::VariantContainerBase::create_tuple(
                            {Glib::Variant<guint32>::create(timestamp),
                             Glib::Variant<std::vector<Glib::ustring>>::create(names)}));
}

void IssuesPublisher::emitNew(const std::string& path, std::uint32_t timestamp, const std::vector<std::string>& ids)
{
    emit(path, "NewIssues", timestamp, ids);
}

void IssuesPublisher::emitCleared(const std::string& path, std::uint32_t timestamp,
                                  const std::vector<std::string>& ids)
{
    emit(path, "ClearedIssues", timestamp, ids);
}

size_t IssuesPublisher::listingCalls(const std::string& path) const
{
    size_t count = 0;
    // Counts from the service's call log by method and path, so a path that was never asked gives
    // 0.
    for (const auto& call : service_.calls()) {
        if (call.method == "GetListing" && call.path == path)
            ++count;
    }
    return count;
}
