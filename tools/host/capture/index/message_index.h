// The index of the received mail: one SQLite database (WAL) beside the
// messages, with a row per message and an FTS5 table over its words. The
// message bytes stay in their files; the index names each file relative to
// the storage's root. One connection writes (the indexer's thread and the
// API's changes take turns on it); readers take a connection of their own
// from a small pool, so a search never waits for a write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/index/search_query.h"

namespace ovt::host::capture {

class SqliteDb;

struct IndexRow {
    int64_t received = 0;  // microseconds since the epoch; unique, the list's order
    std::string id;
    std::string file;  // relative to the storage's root
    int64_t headBytes = 0;
    int64_t size = 0;
    std::string sender;
    std::string recipientsJson;  // the envelope's recipients, a JSON array of strings
    std::string authUser;
    std::string messageId, subject;
    std::string fromJson, toJson, ccJson, bccJson, replyToJson;  // Mailpit's address shapes
    int64_t date = 0;  // seconds; 0 when the message has no Date
    std::string snippet;
    int64_t attachments = 0;
    bool read = false;
};

struct NewMessage {
    IndexRow row;
    // The words to find it by.
    std::string senderText, recipientsText, bodyText;
};

struct IndexPage {
    std::vector<IndexRow> rows;
    int64_t matched = 0;  // rows the query matches (all for a list)
    int64_t total = 0;
    int64_t unread = 0;
};

class MessageIndex {
  public:
    // Opens or makes the database at `path`; throws SqliteError.
    explicit MessageIndex(std::string path);
    ~MessageIndex();

    const std::string& path() const { return path_; }

    // Adds the messages (a row whose time is taken moves on by a microsecond).
    void Insert(std::vector<NewMessage>& messages);
    IndexPage List(int64_t start, int64_t limit);
    IndexPage Search(const SearchFilter& filter, int64_t start, int64_t limit);
    // By id, or the newest for "latest".
    std::optional<IndexRow> Find(std::string_view id);
    // Every message when `ids` is empty; gives the ids changed.
    std::vector<std::string> SetRead(const std::vector<std::string>& ids, bool read);
    std::vector<std::string> SetReadMatching(const SearchFilter& filter, bool read);
    // Removes the rows; gives the (id, file) of each one removed. Every
    // message when `ids` is empty.
    std::vector<std::pair<std::string, std::string>> Delete(const std::vector<std::string>& ids);
    std::vector<std::pair<std::string, std::string>> DeleteMatching(const SearchFilter& filter);
    // Removes all but the newest `keep`.
    std::vector<std::pair<std::string, std::string>> Prune(int64_t keep);
    // The files the index knows.
    std::vector<std::string> Files();
    // Forgets the rows of these files (gone from the disk).
    void ForgetFiles(const std::vector<std::string>& files);
    void Counts(int64_t* total, int64_t* unread);
    int64_t FileBytes() const;

  private:
    std::unique_ptr<SqliteDb> TakeReader();
    void GiveBack(std::unique_ptr<SqliteDb> db);
    IndexPage Query(const std::string& where, const std::vector<std::string>& parameters,
                    int64_t start, int64_t limit);
    std::vector<std::string> SetReadWhere(const std::string& where,
                                          const std::vector<std::string>& parameters, bool read);
    std::vector<std::pair<std::string, std::string>> DeleteWhere(const std::string& where,
                                                                 const std::vector<std::string>& p);

    std::string path_;
    std::unique_ptr<SqliteDb> writer_;
    std::mutex writeLock_;
    std::mutex poolLock_;
    std::vector<std::unique_ptr<SqliteDb>> idle_;
};

}  // namespace ovt::host::capture
