/*
 * Wraps one SQLite connection. Database opens and closes the handle and turns failures into
 * DatabaseError carrying the extended result code. Statement prepares fixed SQL, binds values and
 * steps through rows, and Transaction pairs BEGIN IMMEDIATE with COMMIT or a rollback on
 * destruction. Statements and transactions hold a reference to their Database, which must outlive
 * them.
 */
#include "server/database.h"

Statement::Statement(Database& db, const char* sql, size_t size) : db_(db) {
    // `size` counts the terminating NUL of the array.
    if (sqlite3_prepare_v2(db.handle(), sql, static_cast<int>(size), &statement_, nullptr) != SQLITE_OK) {
        db.fail("prepare");
    }
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) db_.fail("bind");
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the bind.
    if (sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        db_.fail("bind");
    }
    return *this;
}

Statement& Statement::bindNull(int index) {
    if (sqlite3_bind_null(statement_, index) != SQLITE_OK) db_.fail("bind");
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // fail always throws, so no value is returned on this path.
    db_.fail("step");
}

void Statement::run() {
    while (step()) {
    }
}

int64_t Statement::columnInt(int index) { return sqlite3_column_int64(statement_, index); }

std::string Statement::columnText(int index) {
    const unsigned char* text = sqlite3_column_text(statement_, index);
    // The byte count is read after the text pointer so it measures the converted text; a NULL
    // column gives an empty string.
    int size = sqlite3_column_bytes(statement_, index);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : std::string();
}

bool Statement::columnIsNull(int index) { return sqlite3_column_type(statement_, index) == SQLITE_NULL; }

Database::~Database() { close(); }

std::optional<std::string> Database::open(const std::string& path) {
    close();
    // FULLMUTEX opens the connection in serialized threading mode.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        // A failed open can still leave a handle that must be closed; a null handle means memory
        // ran out.
        close();
        return message;
    }
    sqlite3_extended_result_codes(db_, 1);
    // Waits up to 5000 ms for another connection's lock before a statement reports busy.
    sqlite3_busy_timeout(db_, 5000);
    return std::nullopt;
}

void Database::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Database::execText(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw DatabaseError(std::string("Database error (exec): ") + text, sqlite3_extended_errcode(db_));
    }
}

int64_t Database::changes() { return sqlite3_changes64(db_); }

void Database::fail(const char* what) {
    throw DatabaseError(std::string("Database error (") + what + "): " + sqlite3_errmsg(db_),
                        sqlite3_extended_errcode(db_));
}

// IMMEDIATE takes the write lock at the start, so a busy database is met here rather than at the
// first write.
Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (const DatabaseError&) {
            // The transaction is already gone (SQLite rolls back by itself on
            // some errors); nothing more to undo.
        }
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Set only after COMMIT returns; if COMMIT throws, the destructor still attempts ROLLBACK.
    done_ = true;
}
