// A thin wrapper over one SQLite connection. Every value reaches SQL through a
// bound parameter: statements are fixed texts with "?" placeholders, and the
// wrapper has no call that pastes text into SQL.
//
// Errors during requests (disk full, I/O errors) raise DatabaseError, which the
// HTTP layer turns into a 500 answer; the server goes on.
//
// Thread safety: none. The owner serializes all use of a Database (and its
// statements) with one mutex.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    // SQLite's extended result code, e.g. SQLITE_CONSTRAINT_UNIQUE.
    int code() const { return code_; }

private:
    int code_;
};

class Database;

// One prepared statement. Bind the parameters (1-based), then call step()
// until it returns false; read columns (0-based) while it returns true.
// The SQL text must be a character array (in practice a string literal), so
// that text computed at run time cannot become SQL.
class Statement {
public:
    template <size_t N>
    Statement(Database& db, const char (&sql)[N]) : Statement(db, sql, N) {}
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, int64_t value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bindNull(int index);

    // Executes one step: true when a row is available.
    bool step();
    // Steps to completion, for statements without results.
    void run();

    int64_t columnInt(int index);
    std::string columnText(int index);
    bool columnIsNull(int index);

private:
    Statement(Database& db, const char* sql, size_t size);

    Database& db_;
    sqlite3_stmt* statement_ = nullptr;
};

class Database {
public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating if needed) the database file; the message on failure.
    std::optional<std::string> open(const std::string& path);
    void close();

    // Runs fixed SQL text without parameters (schema, pragmas, transactions).
    template <size_t N>
    void exec(const char (&sql)[N]) {
        execText(sql);
    }

    int64_t changes();
    sqlite3* handle() { return db_; }

    // Raises DatabaseError with the connection's last error text.
    [[noreturn]] void fail(const char* what);

private:
    void execText(const char* sql);

    sqlite3* db_ = nullptr;
};

// Begins a transaction; rolls it back on destruction unless commit() ran.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool done_ = false;
};
