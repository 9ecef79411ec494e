#pragma once

#include <giomm/dbusintrospection.h>
#include <string>

namespace testtools {

// The interface descriptions of a daemon, as it ships them in its data/
// folder (one <node> with every <interface>).
class InterfaceDocument {
public:
    // Reads the document at `path`. Throws std::runtime_error when the file
    // cannot be read or parsed.
    static InterfaceDocument load(const std::string& path);
    // Parses a document given as text (throws Glib::Error for bad XML).
    static InterfaceDocument parse(const std::string& xml);

    // The "<interface name='...'>...</interface>" text of `name`; throws
    // std::out_of_range when the document has no such interface.
    std::string interfaceXml(const std::string& name) const;

private:
    explicit InterfaceDocument(Glib::RefPtr<Gio::DBus::NodeInfo> node) : node_(std::move(node)) {}

    Glib::RefPtr<Gio::DBus::NodeInfo> node_;
};

}  // namespace testtools
