// A thin hold on SQLite: a connection and prepared statements that finalize
// themselves, with errors as exceptions of one type, caught at the edges.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace ovt::host::capture {

class SqliteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SqliteDb {
  public:
    // Opens (and makes) the database file; throws SqliteError.
    explicit SqliteDb(const std::string& path);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    void Exec(const char* sql);
    sqlite3* handle() const { return db_; }
    int64_t Changes() const;

  private:
    sqlite3* db_ = nullptr;
};

class Statement {
  public:
    Statement(SqliteDb& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1.
    Statement& Bind(int index, int64_t value);
    Statement& Bind(int index, std::string_view value);
    // True while a row is there; false when done.
    bool Step();
    void Run() {
        while (Step()) {
        }
    }
    void Reset();

    int64_t Int(int column) const;
    std::string Str(int column) const;

  private:
    SqliteDb& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class Transaction {
  public:
    explicit Transaction(SqliteDb& db);
    ~Transaction();
    void Commit();

  private:
    SqliteDb& db_;
    bool done_ = false;
};

}  // namespace ovt::host::capture
