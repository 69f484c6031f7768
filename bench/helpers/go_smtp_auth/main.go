// go-smtp as a peer of the AUTH benchmark: every AUTH PLAIN or LOGIN is
// checked with crypt(3) (libcrypt, through cgo) against the one hash of a
// users file line "name:hash", in the connection's own goroutine, as a
// go-smtp program would write it; AUTH is allowed in the clear and needed for
// MAIL. Each failed check is answered at once (go-smtp has no failure delay).
//
// usage: go-smtp-auth USERS-FILE PORT
package main

/*
#cgo LDFLAGS: -lcrypt
#include <crypt.h>
#include <stdlib.h>
#include <string.h>

static int matches(const char* password, const char* hash) {
	struct crypt_data* data = calloc(1, sizeof *data);
	if (data == NULL) return 0;
	const char* out = crypt_r(password, hash, data);
	int ok = out != NULL && out[0] != '*' && strcmp(out, hash) == 0;
	free(data);
	return ok;
}
*/
import "C"

import (
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"runtime"
	"strings"
	"syscall"
	"time"
	"unsafe"

	"github.com/emersion/go-smtp"
)

var userName, userHash string

func check(password string) bool {
	p := C.CString(password)
	h := C.CString(userHash)
	defer C.free(unsafe.Pointer(p))
	defer C.free(unsafe.Pointer(h))
	return C.matches(p, h) != 0
}

type backend struct{}

func (backend) Login(_ *smtp.ConnectionState, username, password string) (smtp.Session, error) {
	if !check(password) || username != userName {
		return nil, errors.New("Invalid username or password")
	}
	return session{}, nil
}

func (backend) AnonymousLogin(*smtp.ConnectionState) (smtp.Session, error) {
	return nil, smtp.ErrAuthRequired
}

type session struct{}

func (session) Reset()                              {}
func (session) Logout() error                       { return nil }
func (session) Mail(string, smtp.MailOptions) error { return nil }
func (session) Rcpt(string) error                   { return nil }
func (session) Data(r io.Reader) error {
	_, err := io.Copy(io.Discard, r)
	return err
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: go-smtp-auth USERS-FILE PORT")
		os.Exit(2)
	}
	users, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "go-smtp-auth:", err)
		os.Exit(1)
	}
	line := strings.TrimSpace(strings.SplitN(string(users), "\n", 2)[0])
	name, hash, found := strings.Cut(line, ":")
	if !found {
		fmt.Fprintln(os.Stderr, "go-smtp-auth: no name:hash line")
		os.Exit(1)
	}
	userName, userHash = name, hash
	server := smtp.NewServer(backend{})
	server.Domain = "go-smtp.bench"
	server.AllowInsecureAuth = true
	server.ReadTimeout = 300 * time.Second
	server.WriteTimeout = 300 * time.Second
	listener, err := net.Listen("tcp", "127.0.0.1:"+os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, "go-smtp-auth:", err)
		os.Exit(1)
	}
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-stop
		os.Exit(0)
	}()
	fmt.Printf("ready GOMAXPROCS=%d\n", runtime.GOMAXPROCS(0))
	if err := server.Serve(listener); err != nil {
		fmt.Fprintln(os.Stderr, "go-smtp-auth:", err)
		os.Exit(1)
	}
}
