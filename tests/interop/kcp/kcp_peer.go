// Reference KCP peer (with 10/3 Reed-Solomon error correction, stream mode) for interop tests
// and benchmarks.
//
//	kcp_peer server-echo [mux]          listen on 127.0.0.1:0 (UDP), print the port, echo one session (or its first yamux stream)
//	kcp_peer client-echo PORT B [mux]   send B bytes (on one yamux stream with mux) and check the echo; print "ok" and bytes/s
//	kcp_peer server-sink                listen, print the port, drain each session, print its byte count
//	kcp_peer client-send PORT B         send B bytes, wait for the peer's one-byte receipt, print "ok", bytes/s
//	                                    and the CPU seconds the transfer took
package main

import (
	"bytes"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"strconv"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/kcp-go"
)

func tune(s *kcp.UDPSession) {
	s.SetStreamMode(true)
	s.SetWriteDelay(true)
	s.SetNoDelay(1, 20, 2, 1)
	s.SetWindowSize(128, 512)
	s.SetMtu(1350)
	s.SetACKNoDelay(false)
}

func muxConfig() *yamux.Config {
	c := yamux.DefaultConfig()
	c.AcceptBacklog = 256
	c.KeepAliveInterval = 5 * time.Second
	c.ConnectionWriteTimeout = 10 * time.Second
	c.MaxStreamWindowSize = 256 * 1024
	c.LogOutput = ioutil.Discard
	return c
}

func pattern(n int) []byte {
	b := make([]byte, n)
	x := uint32(12345)
	for i := range b {
		x = x*1664525 + 1013904223
		b[i] = byte(x >> 24)
	}
	return b
}

func listen() *kcp.Listener {
	l, err := kcp.ListenWithOptions("127.0.0.1:0", nil, 10, 3)
	if err != nil {
		panic(err)
	}
	l.SetReadBuffer(4 << 20)
	l.SetWriteBuffer(4 << 20)
	fmt.Println(l.Addr().(*net.UDPAddr).Port)
	return l
}

// Serves one session and exits: a plain session once it has been idle for 3 s, a yamux session
// once its first stream has ended.
func serveEcho(mux bool) {
	l := listen()
	s, err := l.AcceptKCP()
	if err != nil {
		os.Exit(1)
	}
	tune(s)
	if !mux {
		buf := make([]byte, 65536)
		for {
			s.SetReadDeadline(time.Now().Add(3 * time.Second))
			n, err := s.Read(buf)
			if err != nil {
				return
			}
			if _, err := s.Write(buf[:n]); err != nil {
				os.Exit(1)
			}
		}
	}
	sess, err := yamux.Server(s, muxConfig())
	if err != nil {
		os.Exit(1)
	}
	st, err := sess.Accept()
	if err != nil {
		os.Exit(1)
	}
	io.Copy(st, st)
	st.Close()
	time.Sleep(time.Second)
}

func serveSink() {
	l := listen()
	for {
		s, err := l.AcceptKCP()
		if err != nil {
			return
		}
		tune(s)
		go func() {
			var size [8]byte
			if _, err := io.ReadFull(s, size[:]); err != nil {
				return
			}
			n := int64(0)
			for i := 0; i < 8; i++ {
				n = n<<8 | int64(size[i])
			}
			got, _ := io.CopyN(io.Discard, s, n)
			s.Write([]byte{1})
			fmt.Println(got)
			time.Sleep(500 * time.Millisecond)
			s.Close()
		}()
	}
}

func dial(port string) *kcp.UDPSession {
	s, err := kcp.DialWithOptions("127.0.0.1:"+port, nil, 10, 3)
	if err != nil {
		panic(err)
	}
	tune(s)
	s.SetReadBuffer(4 << 20)
	s.SetWriteBuffer(4 << 20)
	return s
}

func clientEcho(port string, n int, mux bool) {
	s := dial(port)
	var rw io.ReadWriter = s
	if mux {
		sess, err := yamux.Client(s, muxConfig())
		if err != nil {
			panic(err)
		}
		st, err := sess.Open()
		if err != nil {
			panic(err)
		}
		rw = st
	}
	data := pattern(n)
	start := time.Now()
	go func() { rw.Write(data) }()
	got := make([]byte, n)
	if _, err := io.ReadFull(rw, got); err != nil {
		fmt.Println("read:", err)
		os.Exit(1)
	}
	if !bytes.Equal(got, data) {
		fmt.Println("echo differs")
		os.Exit(1)
	}
	fmt.Printf("ok %.0f\n", float64(n)/time.Since(start).Seconds())
}

// User and system time of this process so far.
func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	seconds := func(t syscall.Timeval) float64 { return float64(t.Sec) + float64(t.Usec)/1e6 }
	return seconds(ru.Utime) + seconds(ru.Stime)
}

func clientSend(port string, n int) {
	s := dial(port)
	data := pattern(n)
	start := time.Now()
	cpuStart := cpuSeconds()
	var size [8]byte
	for i := 0; i < 8; i++ {
		size[i] = byte(int64(n) >> (56 - 8*i))
	}
	s.Write(size[:])
	s.Write(data)
	var receipt [1]byte
	if _, err := io.ReadFull(s, receipt[:]); err != nil {
		fmt.Println("receipt:", err)
		os.Exit(1)
	}
	fmt.Printf("ok %.0f %.3f\n", float64(n)/time.Since(start).Seconds(), cpuSeconds()-cpuStart)
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: kcp_peer server-echo|client-echo|server-sink|client-send ...")
		os.Exit(2)
	}
	mux := len(os.Args) > 0 && os.Args[len(os.Args)-1] == "mux"
	switch os.Args[1] {
	case "server-echo":
		serveEcho(mux)
	case "server-sink":
		serveSink()
	case "client-echo":
		n, _ := strconv.Atoi(os.Args[3])
		clientEcho(os.Args[2], n, mux)
	case "client-send":
		n, _ := strconv.Atoi(os.Args[3])
		clientSend(os.Args[2], n)
	}
}
