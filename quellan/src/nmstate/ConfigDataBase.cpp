/*
 * Keeps text settings in one SQLite table and replaces old meter-model names when they are read.
 * Reads and writes take the mutex and then use the Locked helpers, which expect it to be held; it
 * is not recursive, so a helper must not call a public method. Work that needs two statements is
 * wrapped in a Transaction, whose destructor undoes what was not committed when an exception
 * leaves the method.
 */
#include "nmstate/ConfigDataBase.hpp"

#include "framework/Logger.hpp"

#include <map>
#include <sqlite3.h>
#include <utility>

namespace nmstate {

namespace {

// No full name here is also a short name, so a value getValue has rewritten is not rewritten again
// on the next read.
const std::map<std::string, std::string>& legacyModelNames()
{
    static const std::map<std::string, std::string> names{
        {"EM24", "Carlo Gavazzi - EM24"},
        {"EM420", "TQ - EM420"},
        {"SDM630", "Eastron - SDM630"},
        {"PAC3200/2200", "Siemens - 7KM2200/3220"},
    };
    return names;
}

std::string keyMissing(const std::string& key)
{
    return "Key does not exist in database: " + key;
}

}  // namespace

ConfigDataBaseException::ConfigDataBaseException(const std::string& detail)
    : std::runtime_error("Database exception: " + detail)
{
}

void ConfigDataBase::Closer::operator()(sqlite3* db) const
{
    sqlite3_close_v2(db);
}

// One prepared statement with bound text parameters.
class ConfigDataBase::Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db)
    {
        WALLBOX_LOG(LOG_DEBUG, "%s", sql);
        // On failure SQLite leaves statement_ null, so nothing needs finalising although the
        // throwing constructor skips the destructor.
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            throw ConfigDataBaseException(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away before
        // step.
        if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK)
            throw ConfigDataBaseException(sqlite3_errmsg(db_));
        return *this;
    }

    // Steps once: true with a row, false when done.
    bool step()
    {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW)
            return true;
        if (result == SQLITE_DONE)
            return false;
        throw ConfigDataBaseException(sqlite3_errmsg(db_));
    }

    std::string columnText(int column) const
    {
        // The text is fetched before its length because the conversion to text can change the byte
        // count. An SQL NULL gives a null pointer and becomes an empty string.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        const int length = sqlite3_column_bytes(statement_, column);
        return text ? std::string(text, static_cast<size_t>(length)) : std::string();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class ConfigDataBase::Transaction {
public:
    // IMMEDIATE takes the write lock at the start, so no other connection can change what the
    // transaction reads before it writes. If BEGIN throws, the destructor does not run and no
    // ROLLBACK is sent.
    explicit Transaction(sqlite3* db) : db_(db) { Statement(db_, "BEGIN IMMEDIATE").step(); }
    ~Transaction()
    {
        if (!committed_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit()
    {
        Statement(db_, "COMMIT").step();
        // Reached only when COMMIT succeeded; if it throws, the destructor still rolls back.
        committed_ = true;
    }

private:
    sqlite3* db_;
    bool committed_ = false;
};

ConfigDataBase::ConfigDataBase(const std::filesystem::path& path)
{
    WALLBOX_LOG(LOG_DEBUG, "modbus database path: %s", path.c_str());
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);  // sqlite3_close_v2 also on failure
    if (opened != SQLITE_OK)
        throw ConfigDataBaseException(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
    WALLBOX_LOG(LOG_DEBUG, "Connected to sqlite database");
    // Another process (a second instance, a backup tool) may hold the file
    // for a moment.
    sqlite3_busy_timeout(db_.get(), 2000);
    char* error = nullptr;
    if (sqlite3_exec(db_.get(), "CREATE TABLE IF NOT EXISTS modbus (KEY TEXT PRIMARY KEY NOT NULL, VALUE BLOB)",
                     nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error ? error : sqlite3_errmsg(db_.get());
        sqlite3_free(error);
        throw ConfigDataBaseException(text);
    }
}

ConfigDataBase::~ConfigDataBase() = default;

bool ConfigDataBase::existsLocked(const std::string& key)
{
    Statement select(db_.get(), "SELECT EXISTS (SELECT 1 FROM modbus WHERE KEY=?1)");
    select.bind(1, key);
    // EXISTS yields a row in either case, holding 0 or 1, so the answer is the column and not
    // whether step found a row.
    return select.step() && select.columnText(0) == "1";
}

void ConfigDataBase::updateLocked(const std::string& key, const std::string& value)
{
    // An UPDATE that matches no row still succeeds, so callers must establish first, in the same
    // transaction, that the key exists.
    Statement update(db_.get(), "UPDATE modbus SET VALUE=?2 WHERE KEY=?1");
    update.bind(1, key).bind(2, value).step();
}

bool ConfigDataBase::exists(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return existsLocked(key);
}

std::string ConfigDataBase::selectLocked(const std::string& key)
{
    Statement select(db_.get(), "SELECT VALUE FROM modbus WHERE KEY=?1");
    select.bind(1, key);
    if (!select.step())
        throw std::out_of_range(keyMissing(key));
    return select.columnText(0);
}

std::string ConfigDataBase::getValue(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string value = selectLocked(key);
    WALLBOX_LOG(LOG_DEBUG, "Value of %s = %s", key.c_str(), value.c_str());
    // An ordinary value needs one read and no write lock. A stored EM24 enters the branch, is read
    // again, and is both written back and returned as Carlo Gavazzi - EM24.
    if (legacyModelNames().count(value) > 0) {
        // Read again inside the transaction: the row is rewritten from what
        // it holds at that moment.
        Transaction transaction(db_.get());
        value = selectLocked(key);
        const auto legacy = legacyModelNames().find(value);
        if (legacy != legacyModelNames().end()) {
            value = legacy->second;
            updateLocked(key, value);
        }
        transaction.commit();
    }
    WALLBOX_LOG(LOG_DEBUG, "Returns %s", value.c_str());
    return value;
}

int ConfigDataBase::getIntValue(const std::string& key)
{
    return std::stoi(getValue(key));
}

void ConfigDataBase::setValue(const std::string& key, const std::string& value)
{
    setValues({{key, value}});
}

void ConfigDataBase::setValue(const std::string& key, uint32_t value)
{
    setValue(key, std::to_string(value));
}

void ConfigDataBase::setValues(const std::initializer_list<std::pair<std::string, std::string>>& values)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Declared after the lock, so it is destroyed first and a rollback still runs under the mutex.
    // If the second of two keys is missing, the first row is already updated when the exception is
    // thrown, and the rollback restores it.
    Transaction transaction(db_.get());
    for (const auto& [key, value] : values) {
        if (!existsLocked(key))
            throw std::out_of_range(keyMissing(key));
        updateLocked(key, value);
    }
    transaction.commit();
}

void ConfigDataBase::insertValue(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The existence check and the insert are one statement, so no Transaction is needed.
    Statement insert(db_.get(), "INSERT OR IGNORE INTO modbus (KEY,VALUE) VALUES (?1,?2)");
    insert.bind(1, key).bind(2, value).step();
}

void ConfigDataBase::insertValue(const std::string& key, uint32_t value)
{
    insertValue(key, std::to_string(value));
}

}  // namespace nmstate
