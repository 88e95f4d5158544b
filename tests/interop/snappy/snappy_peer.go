// Reference snappy framing peer: "encode" frames stdin to stdout, "decode" unframes it.
package main

import (
	"io"
	"os"

	"github.com/golang/snappy"
)

func main() {
	switch os.Args[1] {
	case "encode":
		w := snappy.NewBufferedWriter(os.Stdout)
		if _, err := io.Copy(w, os.Stdin); err != nil {
			os.Exit(1)
		}
		if err := w.Close(); err != nil {
			os.Exit(1)
		}
	case "decode":
		if _, err := io.Copy(os.Stdout, snappy.NewReader(os.Stdin)); err != nil {
			os.Stderr.WriteString(err.Error() + "\n")
			os.Exit(1)
		}
	}
}
