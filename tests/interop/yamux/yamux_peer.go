// Reference yamux peer for interop tests and benchmarks.
//
//	yamux_peer server-echo           listen on 127.0.0.1:0, print the port, echo every stream
//	yamux_peer client-echo PORT N B  open N streams, send B bytes each, half-close, check the echo
//	yamux_peer server-sink           listen, print the port, drain every stream, print bytes/s at the end
//	yamux_peer client-send PORT N B  open N streams and send B bytes on each, then print bytes/s
package main

import (
	"bytes"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.AcceptBacklog = 256
	c.EnableKeepAlive = true
	c.KeepAliveInterval = 60 * time.Second
	c.ConnectionWriteTimeout = 10 * time.Second
	c.MaxStreamWindowSize = 256 * 1024
	c.LogOutput = ioutil.Discard
	return c
}

func pattern(n int, seed int) []byte {
	b := make([]byte, n)
	x := uint32(seed*2654435761 + 1)
	for i := range b {
		x = x*1664525 + 1013904223
		b[i] = byte(x >> 24)
	}
	return b
}

func listen() net.Listener {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	fmt.Println(l.Addr().(*net.TCPAddr).Port)
	return l
}

func serve(sink bool) {
	l := listen()
	conn, err := l.Accept()
	if err != nil {
		panic(err)
	}
	sess, err := yamux.Server(conn, config())
	if err != nil {
		panic(err)
	}
	var total int64
	var mu sync.Mutex
	start := time.Time{}
	var wg sync.WaitGroup
	for {
		s, err := sess.Accept()
		if err != nil {
			break
		}
		if start.IsZero() {
			start = time.Now()
		}
		wg.Add(1)
		go func(s net.Conn) {
			defer wg.Done()
			if sink {
				n, _ := io.Copy(ioutil.Discard, s)
				mu.Lock()
				total += n
				mu.Unlock()
				s.Close()
				return
			}
			io.Copy(s, s)
			s.Close()
		}(s)
	}
	wg.Wait()
	if sink {
		fmt.Printf("%d %f\n", total, time.Since(start).Seconds())
	}
}

func client(port string, n, size int, echo bool) {
	conn, err := net.Dial("tcp", "127.0.0.1:"+port)
	if err != nil {
		panic(err)
	}
	sess, err := yamux.Client(conn, config())
	if err != nil {
		panic(err)
	}
	start := time.Now()
	var wg sync.WaitGroup
	failed := false
	var mu sync.Mutex
	for i := 0; i < n; i++ {
		s, err := sess.OpenStream()
		if err != nil {
			panic(err)
		}
		wg.Add(1)
		go func(i int, s *yamux.Stream) {
			defer wg.Done()
			data := pattern(size, i)
			if !echo {
				s.Write(data)
				s.Close()
				io.Copy(ioutil.Discard, s)
				return
			}
			// This yamux version ends reads once its own side is closed, so the echo is read in
			// full before closing.
			go s.Write(data)
			got := make([]byte, size)
			_, err := io.ReadFull(s, got)
			s.Close()
			if err != nil || !bytes.Equal(got, data) {
				mu.Lock()
				failed = true
				mu.Unlock()
				fmt.Fprintf(os.Stderr, "stream %d: %d of %d bytes, err %v\n", i, len(got), size, err)
			}
		}(i, s)
	}
	wg.Wait()
	elapsed := time.Since(start).Seconds()
	sess.Close()
	if failed {
		os.Exit(1)
	}
	fmt.Printf("%d %f\n", int64(n)*int64(size), elapsed)
}

func main() {
	atoi := func(s string) int { v, _ := strconv.Atoi(s); return v }
	switch os.Args[1] {
	case "server-echo":
		serve(false)
	case "server-sink":
		serve(true)
	case "client-echo":
		client(os.Args[2], atoi(os.Args[3]), atoi(os.Args[4]), true)
	case "client-send":
		client(os.Args[2], atoi(os.Args[3]), atoi(os.Args[4]), false)
	}
}
