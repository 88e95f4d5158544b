// Reference peer for the erasure code and the FEC framing.
//
//	rs_peer encode         reads records (u32 LE shard size, then 10 data shards) from stdin and
//	                       writes the 3 parity shards of each to stdout
//	rs_peer dial PORT N    opens a KCP session with 10/3 FEC to 127.0.0.1:PORT, writes up to N
//	                       messages of varying sizes and exits a second later; the datagrams
//	                       carry the library's framing
package main

import (
	"bufio"
	"encoding/binary"
	"fmt"
	"io"
	"math/rand"
	"os"
	"strconv"
	"time"

	"github.com/klauspost/reedsolomon"
	kcp "github.com/xtaci/kcp-go"
)

func encode() error {
	codec, err := reedsolomon.New(10, 3)
	if err != nil {
		return err
	}
	in := bufio.NewReader(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for {
		var size uint32
		if err := binary.Read(in, binary.LittleEndian, &size); err != nil {
			if err == io.EOF {
				return nil
			}
			return err
		}
		shards := make([][]byte, 13)
		for i := range shards {
			shards[i] = make([]byte, size)
			if i < 10 {
				if _, err := io.ReadFull(in, shards[i]); err != nil {
					return err
				}
			}
		}
		if err := codec.Encode(shards); err != nil {
			return err
		}
		for _, p := range shards[10:] {
			if _, err := out.Write(p); err != nil {
				return err
			}
		}
	}
}

func dial(port string, count int) error {
	sess, err := kcp.DialWithOptions("127.0.0.1:"+port, nil, 10, 3)
	if err != nil {
		return err
	}
	// No congestion window: the first flush sends all it may (the peer's window of 32 segments,
	// as nobody acknowledges), then retransmissions follow, each in a new FEC datagram.
	sess.SetNoDelay(1, 10, 2, 1)
	sess.SetWriteDeadline(time.Now().Add(200 * time.Millisecond))
	rng := rand.New(rand.NewSource(7))
	for i := 0; i < count; i++ {
		msg := make([]byte, 1+rng.Intn(1300))
		rng.Read(msg)
		if _, err := sess.Write(msg); err != nil {
			break // the window is full
		}
	}
	time.Sleep(time.Second)
	fmt.Println("done")
	os.Exit(0)
	return nil
}

func main() {
	var err error
	switch {
	case len(os.Args) == 2 && os.Args[1] == "encode":
		err = encode()
	case len(os.Args) == 4 && os.Args[1] == "dial":
		var n int
		n, err = strconv.Atoi(os.Args[3])
		if err == nil {
			err = dial(os.Args[2], n)
		}
	default:
		err = fmt.Errorf("usage: rs_peer encode | rs_peer dial PORT N")
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
