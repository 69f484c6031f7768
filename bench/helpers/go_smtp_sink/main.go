// go-smtp as a peer of the benchmark: accepts every message and discards it,
// or stores it.
//
// Its best settings here: no AUTH, no size or recipient limit, a fixed host
// name, idle timeouts of 300 s. Without -store the body is drained into
// io.Discard; with -store DIR every message goes into a new file there
// (O_EXCL, written through a 64 KiB buffer, fsync, close) before the 250,
// and the file is left in place. With -cert and -key it offers STARTTLS, or
// with -implicit speaks TLS from the first byte. The number of cores it may
// use is GOMAXPROCS (the driver sets it).
//
// usage: go-smtp-sink [-store DIR] [-cert FILE -key FILE [-implicit]] PORT
package main

import (
	"bufio"
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"path/filepath"
	"runtime"
	"strconv"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/emersion/go-smtp"
)

var (
	storeDir string
	counter  uint64
	prefix   = strconv.Itoa(os.Getpid()) + "."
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
	if storeDir == "" {
		_, err := io.Copy(io.Discard, r)
		return err
	}
	name := filepath.Join(storeDir, prefix+strconv.FormatUint(atomic.AddUint64(&counter, 1), 10)+".eml")
	f, err := os.OpenFile(name, os.O_WRONLY|os.O_CREATE|os.O_EXCL, 0600)
	if err != nil {
		return err
	}
	w := bufio.NewWriterSize(f, 65536)
	_, err = io.Copy(w, r)
	if err == nil {
		err = w.Flush()
	}
	if err == nil {
		err = f.Sync()
	}
	if cerr := f.Close(); err == nil {
		err = cerr
	}
	return err
}

func main() {
	flag.StringVar(&storeDir, "store", "", "store every message into a new file in this directory, with fsync")
	cert := flag.String("cert", "", "PEM certificate: offer STARTTLS")
	key := flag.String("key", "", "PEM key of the certificate")
	implicit := flag.Bool("implicit", false, "with -cert: TLS from the first byte")
	flag.Parse()
	if flag.NArg() != 1 {
		fmt.Fprintln(os.Stderr, "usage: go-smtp-sink [-store DIR] [-cert FILE -key FILE [-implicit]] PORT")
		os.Exit(2)
	}
	server := smtp.NewServer(backend{})
	server.Domain = "go-smtp.bench"
	server.AuthDisabled = true
	server.ReadTimeout = 300 * time.Second
	server.WriteTimeout = 300 * time.Second
	var listener net.Listener
	var err error
	listener, err = net.Listen("tcp", "127.0.0.1:"+flag.Arg(0))
	if err == nil && *cert != "" {
		var pair tls.Certificate
		pair, err = tls.LoadX509KeyPair(*cert, *key)
		server.TLSConfig = &tls.Config{Certificates: []tls.Certificate{pair}}
		if *implicit {
			listener = tls.NewListener(listener, server.TLSConfig)
		}
	}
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
	fmt.Printf("ready GOMAXPROCS=%d store=%q tls=%v implicit=%v\n", runtime.GOMAXPROCS(0), storeDir,
		*cert != "", *implicit)
	if err := server.Serve(listener); err != nil {
		fmt.Fprintln(os.Stderr, "go-smtp-sink:", err)
		os.Exit(1)
	}
}
