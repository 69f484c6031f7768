// SQLite connections and statements.
#include "capture/index/sqlite_db.h"

#include <sqlite3.h>

namespace ovt::host::capture {
namespace {

// Reads the connection's latest error, so it must run before any other call on that connection.
[[noreturn]] void Throw(sqlite3* db, const std::string& what) {
    throw SqliteError(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

SqliteDb::SqliteDb(const std::string& path) {
    // Each connection is used by one thread at a time: no mutex of SQLite's own.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // SQLite usually gives a handle even when opening fails. The message lives in it and is
        // copied before the close, which is done here because no destructor runs after a throwing
        // constructor.
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError("cannot open " + path + ": " + why);
    }
    // Waits up to 5000 ms for another connection's lock before a call fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_extended_result_codes(db_, 1);
}

SqliteDb::~SqliteDb() {
    sqlite3_close_v2(db_);
}

void SqliteDb::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is SQLite's own allocation, so it is copied, then freed before the throw.
        const std::string why = message != nullptr ? message : "error";
        sqlite3_free(message);
        throw SqliteError(std::string(sql).substr(0, 60) + ": " + why);
    }
}

int64_t SqliteDb::Changes() const {
    return sqlite3_changes64(db_);
}

// Compiles only the first statement in `sql`. The connection must outlive this object.
Statement::Statement(SqliteDb& db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_,
                           nullptr) != SQLITE_OK) {
        Throw(db.handle(), "prepare " + std::string(sql.substr(0, 60)));
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::Bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) Throw(db_.handle(), "bind");
    return *this;
}

Statement& Statement::Bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's may go right after the call.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        Throw(db_.handle(), "bind");
    }
    return *this;
}

bool Statement::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Throw(db_.handle(), "step");
}

void Statement::Reset() {
    // The result would only repeat an error that Step has already thrown. Cleared parameters are
    // NULL until bound again.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int64_t Statement::Int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::Str(int column) const {
    // The text is fetched before its size, since fetching may convert the value and change its
    // length. NULL reads as an empty string.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
}

Transaction::Transaction(SqliteDb& db) : db_(db) {
    // Takes the write lock at once, so a busy database shows here and not halfway through the
    // work.
    db_.Exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!done_) {
        // A destructor must not throw, and SQLite may have rolled back by itself already.
        try {
            db_.Exec("ROLLBACK");
        } catch (const SqliteError&) {
        }
    }
}

void Transaction::Commit() {
    db_.Exec("COMMIT");
    // Set only after COMMIT succeeds; a failed one still gets the rollback.
    done_ = true;
}

}  // namespace ovt::host::capture
