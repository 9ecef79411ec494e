#pragma once

// Writes the interface descriptions of a daemon as one introspection
// document, "<node>\n" + the fragments + "</node>\n", to the file named by
// the program's only argument. Used by the three dump programs, which the
// build runs so that the fake peers serve exactly what the daemons serve.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace peersxml {

inline int writeDocument(int argc, char** argv, const std::vector<std::string>& fragments)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.xml\n", argv[0]);
        return 2;
    }
    const std::string temporary = std::string(argv[1]) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "<node>\n";
        for (const std::string& fragment : fragments)
            out << fragment;
        out << "</node>\n";
        if (!out) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "%s: cannot rename %s\n", argv[0], temporary.c_str());
        return 1;
    }
    return 0;
}

}  // namespace peersxml
