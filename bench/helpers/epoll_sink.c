/* The floor of the benchmark: the least an SMTP receiver on one epoll loop
 * does. It greets, answers every command line with one fixed reply (354
 * after DATA, 221 and a close after QUIT, 250 for the rest), and takes the
 * data up to the line ".". It checks nothing and parses nothing else.
 *
 * usage: epoll_sink PORT [DIR]
 * With DIR every message's bytes (as received, dots and all) go to a new
 * file there: open, one write, fsync, close, on the loop, before the 250;
 * the file is left in place. Prints "ready" once it listens; SIGTERM ends it
 * with "stopped received=N". */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { BUFFER = 65536, MAX_CONNECTIONS = 65536 };

struct connection {
    int fd;
    int in_data;
    size_t used;   /* bytes in buffer not yet handled */
    char* message; /* DIR only: the data so far */
    size_t message_used, message_room;
    char buffer[BUFFER];
};

static volatile sig_atomic_t stop;
static const char* directory;
static unsigned long long received, file_counter;
static struct connection* connections[MAX_CONNECTIONS];

static void on_signal(int sig) {
    (void)sig;
    stop = 1;
}

static void send_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = send(fd, text, length, MSG_NOSIGNAL);
        if (n <= 0) return; /* the client is gone or not reading: not this floor's problem */
        text += n;
        length -= (size_t)n;
    }
}

static void keep(struct connection* c, const char* bytes, size_t length) {
    if (c->message_used + length > c->message_room) {
        c->message_room = (c->message_used + length) * 2;
        c->message = realloc(c->message, c->message_room);
        if (c->message == NULL) abort();
    }
    memcpy(c->message + c->message_used, bytes, length);
    c->message_used += length;
}

static int store(struct connection* c) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%d.%llu.eml", directory, (int)getpid(), ++file_counter);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const int ok =
        write(fd, c->message, c->message_used) == (ssize_t)c->message_used && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

/* One line without its CR LF; returns 0 when the connection is to close. */
static int handle_line(struct connection* c, const char* line, size_t length, char* replies,
                       size_t* used) {
#define REPLY(text) (memcpy(replies + *used, text, sizeof text - 1), *used += sizeof text - 1)
    if (c->in_data) {
        if (length == 1 && line[0] == '.') {
            c->in_data = 0;
            ++received;
            if (directory != NULL && !store(c)) {
                REPLY("451 cannot store\r\n");
            } else {
                REPLY("250 ok\r\n");
            }
            c->message_used = 0;
        } else if (directory != NULL) {
            keep(c, line, length + 2);
        }
        return 1;
    }
    if (length >= 4 && strncasecmp(line, "DATA", 4) == 0) {
        c->in_data = 1;
        REPLY("354 go ahead\r\n");
    } else if (length >= 4 && strncasecmp(line, "QUIT", 4) == 0) {
        REPLY("221 bye\r\n");
        return 0;
    } else {
        REPLY("250 ok\r\n");
    }
    return 1;
#undef REPLY
}

static void drop(int epoll, struct connection* c) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    connections[c->fd] = NULL;
    free(c->message);
    free(c);
}

static void on_readable(int epoll, struct connection* c) {
    const ssize_t n = recv(c->fd, c->buffer + c->used, BUFFER - c->used, 0);
    if (n <= 0) {
        if (n < 0 && errno == EAGAIN) return;
        drop(epoll, c);
        return;
    }
    c->used += (size_t)n;
    char replies[8192];
    size_t replied = 0;
    size_t start = 0;
    int open = 1;
    for (size_t i = 0; open && i + 1 < c->used; ++i) {
        if (c->buffer[i] != '\r' || c->buffer[i + 1] != '\n') continue;
        open = handle_line(c, c->buffer + start, i - start, replies, &replied);
        start = i + 2;
        ++i;
        if (replied > sizeof replies - 64) {
            send_all(c->fd, replies, replied);
            replied = 0;
        }
    }
    if (replied > 0) send_all(c->fd, replies, replied);
    if (!open) {
        drop(epoll, c);
        return;
    }
    if (start == 0 && c->used == BUFFER) {
        /* A line longer than the buffer: data is kept, a command is dropped. */
        if (c->in_data && directory != NULL) keep(c, c->buffer, c->used);
        c->used = 0;
        return;
    }
    memmove(c->buffer, c->buffer + start, c->used - start);
    c->used -= start;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: epoll_sink PORT [DIR]\n");
        return 2;
    }
    directory = argc == 3 ? argv[2] : NULL;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action = {0};
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 4096) != 0) {
        perror("epoll_sink: listen");
        return 1;
    }
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    printf("ready\n");
    fflush(stdout);

    struct epoll_event ready[256];
    while (!stop) {
        const int count = epoll_wait(epoll, ready, 256, 500);
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd != listener) {
                if (connections[fd] != NULL) on_readable(epoll, connections[fd]);
                continue;
            }
            for (;;) {
                const int client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0) break;
                if (client >= MAX_CONNECTIONS) {
                    close(client);
                    continue;
                }
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                struct connection* c = calloc(1, sizeof *c);
                if (c == NULL) abort();
                c->fd = client;
                connections[client] = c;
                struct epoll_event in = {.events = EPOLLIN, .data.fd = client};
                epoll_ctl(epoll, EPOLL_CTL_ADD, client, &in);
                send_all(client, "220 floor ready\r\n", 17);
            }
        }
    }
    printf("stopped received=%llu failures=0\n", received);
    return 0;
}
