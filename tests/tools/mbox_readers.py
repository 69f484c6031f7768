"""Three mail readers read an mbox that ovt-smtpd wrote: which messages each
finds, and whether each is whole.

    mbox_readers.py MBOX

Prints one line per reader, "python ID...", "formail ID..." and "mutt ID..."
with the ids of the messages in the order the reader found them, or
"READER bad: WHY" when a message is not one that was sent, whole. A message
is made from its id alone (message_text below, as the test makes it), so a
cut, a merge or a changed byte shows.

mutt reads a copy in batch mode under script(1), which gives it a terminal:
on quitting it marks the new messages old and rewrites the copy, which is
then read back (mutt's own Status, Content-Length and Lines headers apart).
"""
import mailbox
import os
import re
import shutil
import subprocess
import sys
import tempfile

ID = re.compile(rb"^Subject: (\S+)$", re.M)
ADDED_BY_MUTT = re.compile(rb"^(Status|X-Status|Content-Length|Lines): .*\n", re.M)


def message_text(ident):
    """The message of an id "NAME-SIZE" with LF line ends: a Subject line,
    an empty line, and numbered lines up to about SIZE bytes."""
    size = int(ident.rsplit(b"-", 1)[1])
    parts = [b"Subject: " + ident + b"\n\n"]
    length = len(parts[0])
    while length < size:
        parts.append(ident + b" %d abcdefghijklmnopqrstuvwxyz0123456789\n" % (len(parts) - 1))
        length += len(parts[-1])
    return b"".join(parts)


def check(text):
    """The id of a message, after checking that it is the whole message."""
    found = ID.search(text)
    if not found:
        raise ValueError("a message without a Subject: %r" % text[:80])
    ident = found.group(1)
    if text != message_text(ident):
        raise ValueError("%s is not whole: %d bytes of %d" %
                         (ident.decode(), len(text), len(message_text(ident))))
    return ident.decode()


def by_python(path):
    box = mailbox.mbox(path, create=False)
    # The module drops the empty line that closes each message.
    return [check(box.get_bytes(key)) for key in box.keys()]


def by_formail(path, work):
    out = os.path.join(work, "formail")
    os.mkdir(out)
    with open(path, "rb") as f:
        subprocess.run(["formail", "-s", "sh", "-c", 'cat > "$0/$FILENO"', out], stdin=f,
                       check=True, timeout=60)
    ids = []
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name), "rb") as f:
            text = f.read()
        if not text.startswith(b"From "):
            raise ValueError("a message without its From line: %r" % text[:80])
        body = text[text.index(b"\n") + 1:]
        if not body.endswith(b"\n\n"):
            raise ValueError("a message without the empty line after it: %r" % body[-80:])
        ids.append(check(body[:-1]))
    return ids


def by_mutt(path, work):
    copy = os.path.join(work, "mutt-copy")
    shutil.copyfile(path, copy)
    command = "mutt -n -F /dev/null -f %s -e 'set quit=yes' -e 'push q'" % copy
    env = dict(os.environ, TERM="vt100")
    subprocess.run(["script", "-qec", command, "/dev/null"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, env=env, check=True, timeout=60)
    with open(copy, "rb") as f:
        rewritten = f.read()
    if b"\r" in rewritten:
        raise ValueError("mutt's rewrite holds CR bytes")
    box = mailbox.mbox(copy, create=False)
    ids = []
    for key in box.keys():
        text = box.get_bytes(key)
        # Every message mutt found got its Status line: a merged pair has one.
        if len(re.findall(rb"^Status: ", text, re.M)) != 1:
            raise ValueError("mutt did not take this for one message: %r" % text[:120])
        ids.append(check(ADDED_BY_MUTT.sub(b"", text)))
    return ids


def main(path):
    with tempfile.TemporaryDirectory() as work:
        for name, read in (("python", by_python), ("formail", lambda p: by_formail(p, work)),
                           ("mutt", lambda p: by_mutt(p, work))):
            try:
                print(name, *read(path))
            except (ValueError, subprocess.SubprocessError) as e:
                print(name, "bad:", e)


if __name__ == "__main__":
    main(sys.argv[1])
