// go-smtp as a peer of the benchmark: accepts every message and discards it.
//
// Its best settings here: no AUTH, no size or recipient limit, a fixed host
// name, idle timeouts of 300 s, the body drained into io.Discard. The number
// of cores it may use is GOMAXPROCS (the driver sets it).
//
// usage: go-smtp-sink PORT
package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"runtime"
	"syscall"
	"time"

	"github.com/emersion/go-smtp"
)

type backend struct{}

func (backend) Login(*smtp.ConnectionState, string, string) (smtp.Session, error) {
	return nil, smtp.ErrAuthUnsupported
}

func (backend) AnonymousLogin(*smtp.ConnectionState) (smtp.Session, error) {
	return session{}, nil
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
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: go-smtp-sink PORT")
		os.Exit(2)
	}
	server := smtp.NewServer(backend{})
	server.Domain = "go-smtp.bench"
	server.AuthDisabled = true
	server.ReadTimeout = 300 * time.Second
	server.WriteTimeout = 300 * time.Second
	listener, err := net.Listen("tcp", "127.0.0.1:"+os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "go-smtp-sink:", err)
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
		fmt.Fprintln(os.Stderr, "go-smtp-sink:", err)
		os.Exit(1)
	}
}
