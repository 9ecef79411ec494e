#pragma once

// A fresh directory below the temporary directory ($TMPDIR or /tmp) for one
// test, removed with everything in it when the object goes. Files are
// written and read as bytes.

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testtools {

class TempDirectory {
public:
    // `prefix` names the directory ("<prefix>-XXXXXX"), so a left-over
    // directory tells which tests made it.
    explicit TempDirectory(const std::string& prefix = "wallbox-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TempDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // The directory, or the path of `name` inside it.
    std::string path(const std::string& name = {}) const { return name.empty() ? path_ : path_ + "/" + name; }

    // Writes `content` to `name` (creating sub-directories); returns its path.
    std::string write(const std::string& name, const std::string& content) const
    {
        const std::string file = path(name);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush())
            throw std::runtime_error("cannot write " + file);
        return file;
    }

    // The bytes of `name`; empty when it cannot be read. Copied by the
    // stream buffer in one go: character by character, the unoptimised,
    // sanitized test code took 0.1 s for a file of 32 KB.
    std::string read(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        if (!in)
            return {};
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

    // How many files and directories the directory holds (not counting
    // those inside its sub-directories), e.g. to find a temporary file
    // that an atomic write left behind.
    std::size_t entries() const
    {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
    }

private:
    std::string path_;
};

}  // namespace testtools
