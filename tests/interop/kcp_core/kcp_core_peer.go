// Reference KCP peer for interop tests of the protocol core: a bare KCP (no error correction,
// no encryption) over UDP.
//
//	kcp_core_peer echo CONV LOSS  listen on 127.0.0.1:0, print the port and echo every message;
//	                              drop LOSS percent of the datagrams received; exit after 3 s idle
package main

import (
	"fmt"
	"math/rand"
	"net"
	"os"
	"strconv"
	"time"

	"github.com/xtaci/kcp-go"
)

func main() {
	if len(os.Args) != 4 || os.Args[1] != "echo" {
		fmt.Fprintln(os.Stderr, "usage: kcp_core_peer echo CONV LOSS")
		os.Exit(2)
	}
	conv, _ := strconv.ParseUint(os.Args[2], 10, 32)
	loss, _ := strconv.Atoi(os.Args[3])
	conn, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		panic(err)
	}
	fmt.Println(conn.LocalAddr().(*net.UDPAddr).Port)

	var peer *net.UDPAddr
	k := kcp.NewKCP(uint32(conv), func(buf []byte, size int) {
		if peer != nil {
			conn.WriteToUDP(buf[:size], peer)
		}
	})
	k.NoDelay(1, 10, 2, 1)
	k.WndSize(256, 256)

	rng := rand.New(rand.NewSource(1))
	buf := make([]byte, 65536)
	msg := make([]byte, 1<<20)
	last := time.Now()
	for time.Since(last) < 3*time.Second {
		conn.SetReadDeadline(time.Now().Add(5 * time.Millisecond))
		n, addr, err := conn.ReadFromUDP(buf)
		if err == nil {
			last = time.Now()
			peer = addr
			if rng.Intn(100) >= loss {
				if r := k.Input(buf[:n], true, false); r != 0 {
					fmt.Fprintln(os.Stderr, "input refused:", r)
					os.Exit(1)
				}
			}
		}
		for {
			m := k.Recv(msg)
			if m < 0 {
				break
			}
			k.Send(msg[:m])
		}
		k.Update()
	}
}
