// One mail transaction, from MAIL FROM to the end of its data: the envelope,
// the parameters MAIL declared, the file the message is written into, what
// the data phase counts, and a value of the host's.
//
// The session owns the transaction it is collecting and starts it over after
// every message (Session::NewTransaction). The host sees it through the
// user's Message (objects/smtp_message.h); a Message the host still holds
// when the next transaction starts keeps this one as its own.
//
// When nobody names a file, the transaction makes a temporary one for itself
// (SMT....TMP in $TMPDIR or /tmp, mode 0600) and deletes it when it is
// cleared, destroyed or given another name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ovt/oleauto.h"
#include "smtp/from_line.h"
#include "smtp/mail_parameters.h"
#include "smtp/message_file.h"

namespace ovt::smtp {

class Transaction {
  public:
    Transaction();
    ~Transaction();
    // Takes the envelope, the file's name (with a temporary file's
    // ownership) and the host's tag; the message file stays with `other`,
    // whose writer it is, and `other` is left as a new transaction.
    Transaction(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;

    // The envelope: the sender as MailFrom left it, the first accepted
    // recipient (the Message's MailTo), and every accepted recipient in the
    // order of acceptance. The host may change the first two.
    std::u16string mailFrom;
    std::u16string mailTo;
    std::vector<std::u16string> recipients;
    // What MAIL FROM declared, and whether the client asked for SMTPUTF8
    // while the server offered it.
    MailParameters parameters;
    // What RCPT TO declared for each recipient, by its index among the
    // recipients; only as long as needed to hold the last recipient that
    // declared anything (a recipient beyond it declared nothing).
    std::vector<RecipientParameters> recipientParameters;
    const RecipientParameters& ParametersOfRecipient(size_t index) const;
    // The host's reply for each recipient after the data (LMTP), as the
    // bytes the host set (code first), by the recipient's index; an empty
    // one, or one beyond the end, is not set.
    std::vector<std::string> recipientReplies;
    const std::string* ReplyOfRecipient(size_t index) const;
    bool smtpUtf8 = false;
    // Bytes of message data received, set when the data has ended.
    int64_t size = 0;
    // Set when the data has ended too: the code of the reply with which the
    // component refuses the message itself (552, 554, 451), 0 for none.
    int32_t dataError = 0;
    // The message comes in BDAT chunks: its file is open between them.
    bool chunked = false;
    // The host's own value (the Message's Tag).
    VARIANT tag;

    // The file the message goes into. Naming another file lets go of a
    // temporary one; with FileAppend set the append base is the file's
    // length when it was named (or FileAppend set).
    const std::u16string& filename() const { return filename_; }
    void SetFilename(std::u16string name);
    bool file_append() const { return fileAppend_; }
    void SetFileAppend(bool append);
    int32_t append_base() const { return appendBase_; }
    // A descriptor the host opened for the message (FileHandle), written
    // through instead of the named file and never closed here; -1 for none.
    int fileHandle = -1;
    // Names a new, empty temporary file that the transaction owns; only while
    // no file is named. False (and no name) when none can be made.
    bool AssignTempFile();
    // The writer of the message's data, open only in the data phase.
    MessageFile file;

    // The data phase: bytes received (each line as stored, with its CR LF),
    // the server's MaxMessageSize when DATA began, whether a line was cut or
    // held a NUL byte, whether body lines are quoted against the From line,
    // and whether the file gets exactly the data (no closing CR LF).
    int64_t dataBytes = 0;
    int64_t dataLimit = 0;
    bool dataDamaged = false;
    bool quoteFromLines = false;
    bool exactData = false;
    // The quoting of BDAT's octets, whose lines the chunks may break anywhere.
    FromQuoter chunkQuoter;

    // Makes the transaction what a new one is (the room of its texts is
    // kept): its temporary file goes first, and the host's tag is let go
    // last, when the transaction is already new to anyone its release calls.
    void Clear();

  private:
    void RemoveTempFile();
    // The append base: the file's current length while FileAppend is set.
    void MeasureAppendBase();

    std::u16string filename_;
    bool fileAppend_ = false;
    bool tempFile_ = false;
    int32_t appendBase_ = 0;
};

}  // namespace ovt::smtp
