// The index's SQL.
#include "capture/index/message_index.h"

#include <sys/stat.h>

#include "capture/index/sqlite_db.h"

namespace ovt::host::capture {
namespace {

// Bumped when the tables change: an index of another version is made anew
// from the files.
constexpr int kSchemaVersion = 1;

constexpr const char* kColumns =
    "received, id, file, head_bytes, size, sender, recipients, auth_user, message_id, subject, "
    "from_json, to_json, cc_json, bcc_json, reply_to_json, date, snippet, attachments, read";

IndexRow ReadRow(const Statement& s) {
    IndexRow r;
    r.received = s.Int(0);
    r.id = s.Str(1);
    r.file = s.Str(2);
    r.headBytes = s.Int(3);
    r.size = s.Int(4);
    r.sender = s.Str(5);
    r.recipientsJson = s.Str(6);
    r.authUser = s.Str(7);
    r.messageId = s.Str(8);
    r.subject = s.Str(9);
    r.fromJson = s.Str(10);
    r.toJson = s.Str(11);
    r.ccJson = s.Str(12);
    r.bccJson = s.Str(13);
    r.replyToJson = s.Str(14);
    r.date = s.Int(15);
    r.snippet = s.Str(16);
    r.attachments = s.Int(17);
    r.read = s.Int(18) != 0;
    return r;
}

void Configure(SqliteDb& db) {
    db.Exec("PRAGMA journal_mode=WAL");
    // The messages are on the disk already: the index can be made again
    // from them, so it need not be flushed at every change.
    db.Exec("PRAGMA synchronous=NORMAL");
    db.Exec("PRAGMA temp_store=MEMORY");
}

void MakeSchema(SqliteDb& db) {
    int version = 0;
    {
        Statement s(db, "PRAGMA user_version");
        if (s.Step()) version = static_cast<int>(s.Int(0));
    }
    if (version == kSchemaVersion) return;
    db.Exec("DROP TABLE IF EXISTS messages");
    db.Exec("DROP TABLE IF EXISTS messages_text");
    db.Exec(
        "CREATE TABLE messages("
        " received INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, file TEXT NOT NULL UNIQUE,"
        " head_bytes INTEGER NOT NULL, size INTEGER NOT NULL, sender TEXT NOT NULL,"
        " recipients TEXT NOT NULL, auth_user TEXT NOT NULL, message_id TEXT NOT NULL,"
        " subject TEXT NOT NULL, from_json TEXT NOT NULL, to_json TEXT NOT NULL,"
        " cc_json TEXT NOT NULL, bcc_json TEXT NOT NULL, reply_to_json TEXT NOT NULL,"
        " date INTEGER NOT NULL, snippet TEXT NOT NULL, attachments INTEGER NOT NULL,"
        " read INTEGER NOT NULL DEFAULT 0)");
    db.Exec("CREATE INDEX messages_unread ON messages(received) WHERE read = 0");
    db.Exec(
        "CREATE VIRTUAL TABLE messages_text USING fts5(subject, sender, recipients, body,"
        " tokenize = 'unicode61 remove_diacritics 2')");
    db.Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
}

std::string Placeholders(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

}  // namespace

MessageIndex::MessageIndex(std::string path) : path_(std::move(path)) {
    writer_ = std::make_unique<SqliteDb>(path_);
    Configure(*writer_);
    MakeSchema(*writer_);
}

MessageIndex::~MessageIndex() = default;

std::unique_ptr<SqliteDb> MessageIndex::TakeReader() {
    {
        std::lock_guard lock(poolLock_);
        if (!idle_.empty()) {
            std::unique_ptr<SqliteDb> db = std::move(idle_.back());
            idle_.pop_back();
            return db;
        }
    }
    auto db = std::make_unique<SqliteDb>(path_);
    db->Exec("PRAGMA temp_store=MEMORY");
    return db;
}

void MessageIndex::GiveBack(std::unique_ptr<SqliteDb> db) {
    std::lock_guard lock(poolLock_);
    if (idle_.size() < 16) idle_.push_back(std::move(db));
}

void MessageIndex::Insert(std::vector<NewMessage>& messages) {
    if (messages.empty()) return;
    std::lock_guard lock(writeLock_);
    SqliteDb& db = *writer_;
    Transaction transaction(db);
    Statement taken(db, "SELECT 1 FROM messages WHERE received = ?");
    Statement known(db, "SELECT 1 FROM messages WHERE id = ?");
    Statement row(db, std::string("INSERT INTO messages(") + kColumns + ") VALUES (" +
                          Placeholders(19) + ")");
    Statement text(db,
                   "INSERT INTO messages_text(rowid, subject, sender, recipients, body) "
                   "VALUES (?, ?, ?, ?, ?)");
    for (NewMessage& m : messages) {
        IndexRow& r = m.row;
        known.Reset();
        known.Bind(1, r.id);
        if (known.Step()) continue;  // indexed already
        while (true) {
            taken.Reset();
            taken.Bind(1, r.received);
            if (!taken.Step()) break;
            ++r.received;
        }
        row.Reset();
        row.Bind(1, r.received).Bind(2, r.id).Bind(3, r.file).Bind(4, r.headBytes);
        row.Bind(5, r.size).Bind(6, r.sender).Bind(7, r.recipientsJson).Bind(8, r.authUser);
        row.Bind(9, r.messageId).Bind(10, r.subject).Bind(11, r.fromJson).Bind(12, r.toJson);
        row.Bind(13, r.ccJson).Bind(14, r.bccJson).Bind(15, r.replyToJson).Bind(16, r.date);
        row.Bind(17, r.snippet).Bind(18, r.attachments).Bind(19, static_cast<int64_t>(r.read));
        row.Run();
        text.Reset();
        text.Bind(1, r.received).Bind(2, r.subject).Bind(3, m.senderText);
        text.Bind(4, m.recipientsText).Bind(5, m.bodyText);
        text.Run();
    }
    transaction.Commit();
}

IndexPage MessageIndex::Query(const std::string& where, const std::vector<std::string>& parameters,
                              int64_t start, int64_t limit) {
    std::unique_ptr<SqliteDb> db = TakeReader();
    IndexPage page;
    {
        // One read transaction: the page and its counts see the same state.
        db->Exec("BEGIN");
        const std::string condition = where.empty() ? "" : " WHERE " + where;
        Statement list(*db, std::string("SELECT ") + kColumns + " FROM messages" + condition +
                                " ORDER BY received DESC LIMIT ? OFFSET ?");
        int n = 1;
        for (const std::string& p : parameters) list.Bind(n++, p);
        list.Bind(n, limit);
        list.Bind(n + 1, start);
        while (list.Step()) page.rows.push_back(ReadRow(list));
        Statement counts(*db,
                         "SELECT count(*), (SELECT count(*) FROM messages WHERE read = 0) "
                         "FROM messages");
        counts.Step();
        page.total = counts.Int(0);
        page.unread = counts.Int(1);
        if (where.empty()) {
            page.matched = page.total;
        } else {
            Statement matched(*db, "SELECT count(*) FROM messages" + condition);
            n = 1;
            for (const std::string& p : parameters) matched.Bind(n++, p);
            matched.Step();
            page.matched = matched.Int(0);
        }
    }
    db->Exec("COMMIT");
    GiveBack(std::move(db));
    return page;
}

IndexPage MessageIndex::List(int64_t start, int64_t limit) {
    return Query({}, {}, start, limit);
}

IndexPage MessageIndex::Search(const SearchFilter& filter, int64_t start, int64_t limit) {
    return Query(filter.where, filter.parameters, start, limit);
}

std::optional<IndexRow> MessageIndex::Find(std::string_view id) {
    std::unique_ptr<SqliteDb> db = TakeReader();
    std::optional<IndexRow> found;
    {
        const bool latest = id == "latest";
        Statement s(*db, std::string("SELECT ") + kColumns + " FROM messages" +
                             (latest ? " ORDER BY received DESC LIMIT 1" : " WHERE id = ?"));
        if (!latest) s.Bind(1, id);
        if (s.Step()) found = ReadRow(s);
    }
    GiveBack(std::move(db));
    return found;
}

std::vector<std::string> MessageIndex::SetReadWhere(const std::string& where,
                                                    const std::vector<std::string>& parameters,
                                                    bool read) {
    std::lock_guard lock(writeLock_);
    SqliteDb& db = *writer_;
    std::vector<std::string> changed;
    Transaction transaction(db);
    const std::string condition = " WHERE read != ?" + (where.empty() ? "" : " AND " + where);
    {
        Statement select(db, "SELECT id FROM messages" + condition);
        select.Bind(1, static_cast<int64_t>(read));
        for (size_t i = 0; i < parameters.size(); ++i) {
            select.Bind(static_cast<int>(i + 2), parameters[i]);
        }
        while (select.Step()) changed.push_back(select.Str(0));
        Statement update(db, "UPDATE messages SET read = ?" + condition);
        update.Bind(1, static_cast<int64_t>(read)).Bind(2, static_cast<int64_t>(read));
        for (size_t i = 0; i < parameters.size(); ++i) {
            update.Bind(static_cast<int>(i + 3), parameters[i]);
        }
        update.Run();
    }
    transaction.Commit();
    return changed;
}

std::vector<std::string> MessageIndex::SetRead(const std::vector<std::string>& ids, bool read) {
    return SetReadWhere(ids.empty() ? "" : "id IN (" + Placeholders(ids.size()) + ")", ids, read);
}

std::vector<std::string> MessageIndex::SetReadMatching(const SearchFilter& filter, bool read) {
    return SetReadWhere(filter.where, filter.parameters, read);
}

std::vector<std::pair<std::string, std::string>> MessageIndex::DeleteWhere(
    const std::string& where, const std::vector<std::string>& parameters) {
    std::lock_guard lock(writeLock_);
    SqliteDb& db = *writer_;
    std::vector<std::pair<std::string, std::string>> removed;
    std::vector<int64_t> rowids;
    Transaction transaction(db);
    {
        Statement select(db, "SELECT received, id, file FROM messages" +
                                 (where.empty() ? std::string() : " WHERE " + where));
        for (size_t i = 0; i < parameters.size(); ++i) {
            select.Bind(static_cast<int>(i + 1), parameters[i]);
        }
        while (select.Step()) {
            rowids.push_back(select.Int(0));
            removed.emplace_back(select.Str(1), select.Str(2));
        }
        Statement row(db, "DELETE FROM messages WHERE received = ?");
        Statement text(db, "DELETE FROM messages_text WHERE rowid = ?");
        for (int64_t rowid : rowids) {
            row.Reset();
            row.Bind(1, rowid).Run();
            text.Reset();
            text.Bind(1, rowid).Run();
        }
    }
    transaction.Commit();
    return removed;
}

std::vector<std::pair<std::string, std::string>> MessageIndex::Delete(
    const std::vector<std::string>& ids) {
    if (ids.empty()) return DeleteWhere({}, {});
    return DeleteWhere("id IN (" + Placeholders(ids.size()) + ")", ids);
}

std::vector<std::pair<std::string, std::string>> MessageIndex::DeleteMatching(
    const SearchFilter& filter) {
    return DeleteWhere(filter.where, filter.parameters);
}

std::vector<std::pair<std::string, std::string>> MessageIndex::Prune(int64_t keep) {
    return DeleteWhere(
        "received < (SELECT received FROM messages ORDER BY received DESC LIMIT 1 OFFSET " +
            std::to_string(keep > 0 ? keep - 1 : 0) + ")",
        {});
}

std::vector<std::string> MessageIndex::Files() {
    std::lock_guard lock(writeLock_);
    std::vector<std::string> files;
    Statement s(*writer_, "SELECT file FROM messages");
    while (s.Step()) files.push_back(s.Str(0));
    return files;
}

void MessageIndex::ForgetFiles(const std::vector<std::string>& files) {
    for (size_t at = 0; at < files.size(); at += 500) {
        const std::vector<std::string> part(
            files.begin() + static_cast<std::ptrdiff_t>(at),
            files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), at + 500)));
        DeleteWhere("file IN (" + Placeholders(part.size()) + ")", part);
    }
}

void MessageIndex::Counts(int64_t* total, int64_t* unread) {
    std::unique_ptr<SqliteDb> db = TakeReader();
    {
        Statement s(
            *db, "SELECT count(*), (SELECT count(*) FROM messages WHERE read = 0) FROM messages");
        s.Step();
        *total = s.Int(0);
        *unread = s.Int(1);
    }
    GiveBack(std::move(db));
}

int64_t MessageIndex::FileBytes() const {
    int64_t bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
        struct stat st {};
        if (stat((path_ + suffix).c_str(), &st) == 0) bytes += st.st_size;
    }
    return bytes;
}

}  // namespace ovt::host::capture
