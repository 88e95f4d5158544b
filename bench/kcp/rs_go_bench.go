// The Go Reed-Solomon library's Encode and ReconstructData on one 10/3 group of 1350-byte
// shards, the reference for kcp_rs_bench (bytes/s counts the data shards).
package main

import (
	"fmt"
	"math/rand"
	"testing"

	"github.com/klauspost/reedsolomon"
)

func group() [][]byte {
	rng := rand.New(rand.NewSource(1))
	shards := make([][]byte, 13)
	for i := range shards {
		shards[i] = make([]byte, 1350)
		rng.Read(shards[i])
	}
	return shards
}

func report(name string, r testing.BenchmarkResult) {
	ns := float64(r.T.Nanoseconds()) / float64(r.N)
	fmt.Printf("%-12s %9.0f ns/group %8.2f GB/s\n", name, ns, 10*1350/ns)
}

func main() {
	codec, err := reedsolomon.New(10, 3)
	if err != nil {
		panic(err)
	}
	report("go encode", testing.Benchmark(func(b *testing.B) {
		shards := group()
		for i := 0; i < b.N; i++ {
			if err := codec.Encode(shards); err != nil {
				b.Fatal(err)
			}
		}
	}))
	report("go rebuild", testing.Benchmark(func(b *testing.B) {
		shards := group()
		if err := codec.Encode(shards); err != nil {
			b.Fatal(err)
		}
		work := make([][]byte, 13)
		for i := 0; i < b.N; i++ {
			copy(work, shards)
			// Three data shards lost; the library rebuilds into the spare capacity.
			work[1], work[4], work[8] = work[1][:0], work[4][:0], work[8][:0]
			if err := codec.ReconstructData(work); err != nil {
				b.Fatal(err)
			}
		}
	}))
}
