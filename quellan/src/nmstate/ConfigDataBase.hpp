#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

struct sqlite3;

namespace nmstate {

// A failure of the settings database: "Database exception: " + detail.
class ConfigDataBaseException : public std::runtime_error {
public:
    explicit ConfigDataBaseException(const std::string& detail);
};

// The persistent key/value store of the energy manager: one SQLite file with
// the table "modbus" (KEY TEXT PRIMARY KEY NOT NULL, VALUE BLOB), every value
// stored as text (numbers as unsigned decimal digits). It knows nothing about
// the meaning of its keys.
//
// Every statement binds its key and value as parameters; nothing a caller
// passes becomes SQL text. One mutex serialises all use of the connection, so
// every operation may be called from any thread; an operation that runs two
// statements (existence check and update, read and legacy rewrite) runs them
// in one transaction.
class ConfigDataBase {
public:
    // Opens or creates the file at `path` and creates the table. Throws
    // ConfigDataBaseException with SQLite's message when either fails.
    explicit ConfigDataBase(const std::filesystem::path& path);
    virtual ~ConfigDataBase();
    ConfigDataBase(const ConfigDataBase&) = delete;
    ConfigDataBase& operator=(const ConfigDataBase&) = delete;

    // Whether a row with `key` exists.
    bool exists(const std::string& key);

    // The stored value. A legacy short meter-model name ("EM24", "EM420",
    // "SDM630", "PAC3200/2200"), under any key, is rewritten in the row to
    // the full name and the full name returned. Throws std::out_of_range
    // "Key does not exist in database: " + key for a missing key.
    std::string getValue(const std::string& key);

    // getValue converted like std::stoi: leading blanks and a sign accepted,
    // digits up to the first other character. std::invalid_argument "stoi"
    // without digits, std::out_of_range "stoi" outside the int range.
    int getIntValue(const std::string& key);

    // Updates an existing row; std::out_of_range "Key does not exist in
    // database: " + key (and nothing written) when the key is missing.
    void setValue(const std::string& key, const std::string& value);
    void setValue(const std::string& key, uint32_t value);

    // Writes several rows at once, all or none: every key must exist
    // (std::out_of_range as setValue, nothing written), and a failed write
    // rolls the earlier ones back.
    void setValues(const std::initializer_list<std::pair<std::string, std::string>>& values);

    // Inserts the row unless the key exists; an existing row keeps its value.
    void insertValue(const std::string& key, const std::string& value);
    void insertValue(const std::string& key, uint32_t value);

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    class Statement;
    class Transaction;

    bool existsLocked(const std::string& key);
    std::string selectLocked(const std::string& key);
    void updateLocked(const std::string& key, const std::string& value);

    std::mutex mutex_;  // guards every use of db_
    std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace nmstate
