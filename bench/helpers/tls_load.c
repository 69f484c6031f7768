/* The benchmark's TLS load: SESSIONS threads, each running one transaction
 * per connection over STARTTLS until MESSAGES transactions were started or
 * CAP seconds passed: connect, EHLO, STARTTLS, the TLS handshake (a full one
 * every time: no session is resumed), EHLO, MAIL, RCPT, DATA, a message of
 * LENGTH bytes of body, QUIT, close_notify, close. The server's certificate
 * is not verified (the benchmark makes a throw-away one for every run).
 *
 * With MODE "implicit" the handshake follows the connect at once (TLS from
 * the first byte, as on port 465) and EHLO is said once, inside TLS. GROUPS
 * (e.g. "X25519:P-256") is the client's list of key-exchange groups, in
 * order; without it OpenSSL's default.
 *
 * usage: tls_load HOST PORT SESSIONS MESSAGES LENGTH CAP [starttls|implicit [GROUPS]]
 * Prints "completed=N failed=M seconds=S" and, for the first failure,
 * "first-failure: ...". Exit status 0 when no transaction failed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_in server_address;
static SSL_CTX* context;
static char* message;
static size_t message_length;
static long total_messages;
static double deadline;
static atomic_long started;
static atomic_long completed;
static atomic_long failed;
static pthread_mutex_t failure_lock = PTHREAD_MUTEX_INITIALIZER;
static char first_failure[256];
static int implicit_tls;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One connection: the socket, the TLS object once STARTTLS is done, and the
 * bytes received but not yet read as reply lines. */
struct connection {
    int fd;
    SSL* tls;
    char buffer[4096];
    size_t filled;
};

/* Appends what one read yields, through TLS once c->tls is set and straight from the socket before
   that. A full buffer, end of stream, a timeout and an error all give -1, so a reply line longer
   than 4096 bytes fails its step. */
static int receive_some(struct connection* c) {
    const size_t room = sizeof c->buffer - c->filled;
    if (room == 0) return -1;
    const int n = c->tls != NULL ? SSL_read(c->tls, c->buffer + c->filled, (int)room)
                                 : (int)recv(c->fd, c->buffer + c->filled, room, 0);
    if (n <= 0) return -1;
    c->filled += (size_t)n;
    return 0;
}

static int send_all(struct connection* c, const char* data, size_t length) {
    /* One call may take only part of the data, so the loop goes on from the first byte not yet
       sent. */
    while (length > 0) {
        const int n = c->tls != NULL ? SSL_write(c->tls, data, (int)length)
                                     : (int)send(c->fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

/* Reads one whole reply (every continuation line) and returns its code, or -1. */
static int read_reply(struct connection* c) {
    for (;;) {
        char* end = memchr(c->buffer, '\n', c->filled);
        if (end == NULL) {
            if (receive_some(c) != 0) return -1;
            continue;
        }
        const size_t line = (size_t)(end - c->buffer) + 1;
        int code = -1;
        int last = 0;
        /* The length includes the newline, so four bytes are the least that hold three digits and
           the character after them. "250-SIZE" has '-' there and the loop goes on, while "250 OK"
           ends the reply; a shorter line leaves code at -1 and fails. */
        if (line >= 4) {
            code = atoi(c->buffer);
            last = c->buffer[3] != '-';
        }
        /* Bytes after this line move to the front of the buffer and wait for the next line or the
           next call. */
        memmove(c->buffer, c->buffer + line, c->filled - line);
        c->filled -= line;
        if (code < 0 || last) return code;
    }
}

static int command(struct connection* c, const char* text, int expected) {
    if (send_all(c, text, strlen(text)) != 0) return -1;
    return read_reply(c) == expected ? 0 : -1;
}

/* Counts every failure but keeps the text of the first one only. OpenSSL's error queue belongs to
   the calling thread; clearing it at the end keeps an old error from being attached to a later
   failure. */
static void note_failure(const char* step) {
    atomic_fetch_add(&failed, 1);
    pthread_mutex_lock(&failure_lock);
    if (first_failure[0] == 0) {
        char reason[160] = "";
        ERR_error_string_n(ERR_peek_last_error(), reason, sizeof reason);
        snprintf(first_failure, sizeof first_failure, "%s%s%s", step,
                 ERR_peek_last_error() != 0 ? ": " : "", ERR_peek_last_error() != 0 ? reason : "");
    }
    pthread_mutex_unlock(&failure_lock);
    ERR_clear_error();
}

static const char* transaction(struct connection* c) {
    if (connect(c->fd, (struct sockaddr*)&server_address, sizeof server_address) != 0)
        return "connect";
    if (!implicit_tls) {
        if (read_reply(c) != 220) return "greeting";
        if (command(c, "EHLO tls-load.bench\r\n", 250) != 0) return "EHLO";
        if (command(c, "STARTTLS\r\n", 220) != 0) return "STARTTLS";
        if (c->filled != 0) return "bytes after the STARTTLS reply";
    }
    c->tls = SSL_new(context);
    if (c->tls == NULL || SSL_set_fd(c->tls, c->fd) != 1) return "SSL_new";
    if (SSL_connect(c->tls) != 1) return "handshake";
    if (implicit_tls && read_reply(c) != 220) return "greeting";
    if (command(c, "EHLO tls-load.bench\r\n", 250) != 0) return "EHLO after TLS";
    if (command(c, "MAIL FROM:<load@tls-load.bench>\r\n", 250) != 0) return "MAIL";
    if (command(c, "RCPT TO:<sink@server.bench>\r\n", 250) != 0) return "RCPT";
    if (command(c, "DATA\r\n", 354) != 0) return "DATA";
    if (send_all(c, message, message_length) != 0 || read_reply(c) != 250) return "message";
    if (command(c, "QUIT\r\n", 221) != 0) return "QUIT";
    SSL_shutdown(c->tls);
    return NULL;
}

static void* session(void* unused) {
    (void)unused;
    /* The deadline is tested first, so a late thread claims no transaction. With MESSAGES 100, the
       counter values 0 to 99 start one each and a higher value ends the thread. A transaction
       under way at the deadline runs on. */
    while (now() < deadline && atomic_fetch_add(&started, 1) < total_messages) {
        struct connection c = {.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (c.fd < 0) {
            note_failure("socket");
            continue;
        }
        /* Bounds each blocking call, so that a silent server becomes a failed step instead of
           holding up the join in main. */
        const struct timeval limit = {.tv_sec = 30};
        setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const int on = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const char* failed_step = transaction(&c);
        if (failed_step != NULL)
            note_failure(failed_step);
        else
            atomic_fetch_add(&completed, 1);
        /* SSL_free leaves the socket open, because SSL_set_fd does not hand over its ownership;
           hence the separate close. */
        if (c.tls != NULL) SSL_free(c.tls);
        close(c.fd);
    }
    return NULL;
}

/* Headers and LENGTH bytes of body in lines of 78 characters, then the end. */
static void make_message(size_t body) {
    const char* headers =
        "From: <load@tls-load.bench>\r\nTo: <sink@server.bench>\r\n"
        "Subject: benchmark\r\n\r\n";
    message = malloc(strlen(headers) + body * 2 + 16);
    char* at = stpcpy(message, headers);
    for (size_t written = 0; written < body;) {
        /* The CRLF counts towards the body, but the last line is not shortened for it: 100 gives
           78+2 and then 20+2, so 102 bytes. No line starts with a dot, so none needs doubling. */
        size_t line = body - written < 78 ? body - written : 78;
        memset(at, 'x', line);
        at += line;
        at = stpcpy(at, "\r\n");
        written += line + 2;
    }
    at = stpcpy(at, ".\r\n");
    message_length = (size_t)(at - message);
}

int main(int argc, char** argv) {
    if (argc < 7 || argc > 9 ||
        (argc >= 8 && strcmp(argv[7], "starttls") != 0 && strcmp(argv[7], "implicit") != 0)) {
        fprintf(stderr,
                "usage: tls_load HOST PORT SESSIONS MESSAGES LENGTH CAP "
                "[starttls|implicit [GROUPS]]\n");
        return 2;
    }
    implicit_tls = argc >= 8 && strcmp(argv[7], "implicit") == 0;
    server_address.sin_family = AF_INET;
    server_address.sin_port = htons((uint16_t)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &server_address.sin_addr) != 1) {
        fprintf(stderr, "tls_load: %s is not an IPv4 address\n", argv[1]);
        return 2;
    }
    const int sessions = atoi(argv[3]);
    total_messages = atol(argv[4]);
    make_message((size_t)atol(argv[5]));
    const double start = now();
    deadline = start + atof(argv[6]);
    context = SSL_CTX_new(TLS_client_method());
    if (context == NULL) return 1;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, NULL);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    if (argc == 9 && SSL_CTX_set1_groups_list(context, argv[8]) != 1) {
        fprintf(stderr, "tls_load: unknown groups %s\n", argv[8]);
        return 2;
    }
    pthread_t* threads = calloc((size_t)sessions, sizeof *threads);
    int running = 0;
    for (int i = 0; i < sessions; ++i) {
        if (pthread_create(&threads[i], NULL, session, NULL) != 0) break;
        ++running;
    }
    for (int i = 0; i < running; ++i) pthread_join(threads[i], NULL);
    printf("completed=%ld failed=%ld seconds=%.3f\n", atomic_load(&completed), atomic_load(&failed),
           now() - start);
    if (first_failure[0] != 0) printf("first-failure: %s\n", first_failure);
    SSL_CTX_free(context);
    free(threads);
    free(message);
    return atomic_load(&failed) == 0 && running == sessions ? 0 : 1;
}
