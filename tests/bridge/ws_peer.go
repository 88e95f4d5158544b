// Reference WebSocket peer for the bridges' tests, on gorilla/websocket.
//
// client: dials -url and reports what happened, one line per fact:
//   "status N" when the handshake is refused, "dial error: ..." for other dial failures;
//   otherwise sends -size bytes of a fixed pattern in messages of -chunk bytes (-type text or
//   binary), reads back as many bytes when -echo is set ("echo ok" or "echo mismatch at N"),
//   "types binary" when every message that came was binary, then closes with 1000 (or with
//   -wait, waits for the server to close) and prints "close N" with the status received.
// server: accepts WebSocket upgrades on any path, prints one JSON line per upgrade request
//   (uri, host, origin, headers, sni), refuses with 401 when -require "Name: value" is missing,
//   and echoes every message back as a binary message. With -cert it serves TLS under a new
//   self-signed certificate for localhost and 127.0.0.1, written to that file as PEM.
package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/json"
	"encoding/pem"
	"flag"
	"fmt"
	"log"
	"math/big"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

func pattern(n int) []byte {
	b := make([]byte, n)
	x := uint32(2463534242)
	for i := range b {
		x ^= x << 13
		x ^= x >> 17
		x ^= x << 5
		b[i] = byte(x)
	}
	return b
}

func runClient(url, origin string, kind string, chunk, size int, echo, wait bool) {
	header := http.Header{}
	if origin != "" {
		header.Set("Origin", origin)
	}
	conn, resp, err := websocket.DefaultDialer.Dial(url, header)
	if err != nil {
		if resp != nil {
			fmt.Printf("status %d\n", resp.StatusCode)
		} else {
			fmt.Printf("dial error: %v\n", err)
		}
		return
	}
	fmt.Println("status 101")
	data := pattern(size)
	msgType := websocket.BinaryMessage
	if kind == "text" {
		msgType = websocket.TextMessage
	}

	// The reader takes every message until the connection ends, and then the close status.
	var mu sync.Mutex
	got := make([]byte, 0, size)
	allBinary := true
	echoed := make(chan struct{})
	readDone := make(chan struct{})
	closeCode := websocket.CloseAbnormalClosure
	go func() {
		defer close(readDone)
		signalled := false
		for {
			t, msg, err := conn.ReadMessage()
			if err != nil {
				if ce, ok := err.(*websocket.CloseError); ok {
					closeCode = ce.Code
				}
				return
			}
			mu.Lock()
			allBinary = allBinary && t == websocket.BinaryMessage
			got = append(got, msg...)
			full := len(got) >= size
			mu.Unlock()
			if full && !signalled {
				signalled = true
				close(echoed)
			}
		}
	}()

	for off := 0; off < size; off += chunk {
		end := off + chunk
		if end > size {
			end = size
		}
		if err := conn.WriteMessage(msgType, data[off:end]); err != nil {
			fmt.Printf("write error: %v\n", err)
			break
		}
	}
	if echo {
		select {
		case <-echoed:
		case <-readDone:
		case <-time.After(20 * time.Second):
		}
		mu.Lock()
		if len(got) < size {
			fmt.Printf("echo short %d\n", len(got))
		} else if mismatch := firstMismatch(got[:size], data); mismatch >= 0 {
			fmt.Printf("echo mismatch at %d\n", mismatch)
		} else {
			fmt.Println("echo ok")
		}
		if allBinary {
			fmt.Println("types binary")
		}
		mu.Unlock()
	}
	if !wait {
		conn.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(1000, ""), time.Now().Add(5*time.Second))
	}
	select {
	case <-readDone:
	case <-time.After(20 * time.Second):
		fmt.Println("read timed out")
		return
	}
	if wait {
		fmt.Printf("received %d\n", len(got))
	}
	fmt.Printf("close %d\n", closeCode)
}

func firstMismatch(a, b []byte) int {
	for i := range a {
		if a[i] != b[i] {
			return i
		}
	}
	return -1
}

func selfSigned(certFile string) tls.Certificate {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		log.Fatal(err)
	}
	tmpl := x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "localhost"},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * time.Hour),
		DNSNames:              []string{"localhost"},
		IPAddresses:           []net.IP{net.ParseIP("127.0.0.1")},
		IsCA:                  true,
		BasicConstraintsValid: true,
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, &tmpl, &tmpl, &key.PublicKey, key)
	if err != nil {
		log.Fatal(err)
	}
	certPEM := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})
	if err := os.WriteFile(certFile+".tmp", certPEM, 0o644); err != nil {
		log.Fatal(err)
	}
	os.Rename(certFile+".tmp", certFile)
	keyDER, _ := x509.MarshalECPrivateKey(key)
	pair, err := tls.X509KeyPair(certPEM, pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: keyDER}))
	if err != nil {
		log.Fatal(err)
	}
	return pair
}

func runServer(addr, certFile, require string) {
	var mu sync.Mutex
	upgrader := websocket.Upgrader{CheckOrigin: func(r *http.Request) bool { return true }}
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		sni := ""
		if r.TLS != nil {
			sni = r.TLS.ServerName
		}
		headers := map[string]string{}
		for k, v := range r.Header {
			headers[k] = strings.Join(v, ",")
		}
		line, _ := json.Marshal(map[string]interface{}{
			"uri": r.RequestURI, "host": r.Host, "origin": r.Header.Get("Origin"), "headers": headers, "sni": sni})
		mu.Lock()
		fmt.Println(string(line))
		mu.Unlock()
		if require != "" {
			parts := strings.SplitN(require, ": ", 2)
			if len(parts) != 2 || r.Header.Get(parts[0]) != parts[1] {
				http.Error(w, "401 Unauthorized", http.StatusUnauthorized)
				return
			}
		}
		conn, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		defer conn.Close()
		for {
			_, msg, err := conn.ReadMessage()
			if err != nil {
				return
			}
			if err := conn.WriteMessage(websocket.BinaryMessage, msg); err != nil {
				return
			}
		}
	})
	var config *tls.Config
	if certFile != "" {
		// The certificate is on disk before the port opens.
		config = &tls.Config{Certificates: []tls.Certificate{selfSigned(certFile)}}
	}
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		log.Fatal(err)
	}
	if config != nil {
		ln = tls.NewListener(ln, config)
	}
	log.Fatal(http.Serve(ln, handler))
}

func main() {
	mode := flag.String("mode", "client", "client or server")
	url := flag.String("url", "", "client: WebSocket URL")
	origin := flag.String("origin", "", "client: Origin header; none when empty")
	kind := flag.String("type", "binary", "client: message type, text or binary")
	chunk := flag.Int("chunk", 1024, "client: bytes per message")
	size := flag.Int("size", 0, "client: bytes to send")
	echo := flag.Bool("echo", false, "client: read the bytes back")
	wait := flag.Bool("wait", false, "client: wait for the server to close")
	addr := flag.String("addr", "127.0.0.1:0", "server: listen address")
	cert := flag.String("cert", "", "server: serve TLS, writing the certificate here")
	require := flag.String("require", "", "server: header that must be present, as \"Name: value\"")
	flag.Parse()
	if *mode == "server" {
		runServer(*addr, *cert, *require)
		return
	}
	runClient(*url, *origin, *kind, *chunk, *size, *echo, *wait)
}
