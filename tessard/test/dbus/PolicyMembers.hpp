#pragma once

// The members of tessard's interfaces as the bus policy sees them, and a
// check that runs each of them as a given client with gdbus: shared by the
// policy tests of the D-Bus service, of a stand-in tree and of the program.

#include <PrivateBus.hpp>

#include <string>
#include <vector>

namespace tessardtest::policy {

// How a client is run.
struct Client {
    const char* who;
    std::vector<std::string> prefix;  // e.g. setpriv with the client's ids
};

extern const Client root;
extern const Client nobody;       // uid and gid 65534, no groups
extern const Client daemonGroup;  // uid 65534, gid 1 ("daemon")

struct Member {
    std::string path;
    std::string interface;
    std::string method;
    std::vector<std::string> args;  // gdbus call arguments, GVariant text
    bool changesTheBoard;
    // For a stand-in tree: in and out argument types, and the reply in GVariant text.
    std::vector<std::string> in;
    std::string out;
    std::string reply;
    // The error tessard answers a client that may call it ("": success).
    std::string answeredWith;
};

// Every method of tessard's interfaces (and the standard ones), with one of
// the paths that carry it; those that reset the board come last.
const std::vector<Member>& allMembers();

// Not one of GDBus's standard interfaces (Introspectable, Peer, Properties).
bool isTessardsOwn(const std::string& interface);

// Calls every member as `client`. Those that change the board must be
// denied (AccessDenied) unless `mayChange`; all others must be answered as
// the member says.
void checkClient(const testtools::PrivateBus& bus, const Client& client, const std::vector<Member>& members,
                 bool mayChange);

// The bus options that include the shipped policy `file` and no test grant.
testtools::PrivateBusOptions shippedPolicy(const char* file);

}  // namespace tessardtest::policy
