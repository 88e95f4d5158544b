// Reference WebSocket peer for the agent's WebSocket transport. It accepts the tunnel path,
// checks what the client must send, and echoes every text message back in pieces: an empty
// message, then the payload split in two, so the client has to read the messages as one stream.
// A client that breaks the rules gets a message starting with "error:" and a close.
package main

import (
	"flag"
	"fmt"
	"log"
	"net/http"

	"github.com/gorilla/websocket"
)

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	path := flag.String("path", "/~!vesk", "WebSocket path")
	flag.Parse()

	upgrader := websocket.Upgrader{CheckOrigin: func(r *http.Request) bool { return true }}
	http.HandleFunc(*path, func(w http.ResponseWriter, r *http.Request) {
		conn, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			log.Printf("upgrade: %v", err)
			return
		}
		defer conn.Close()
		if want := "http://" + r.Host; r.Header.Get("Origin") != want {
			conn.WriteMessage(websocket.TextMessage, []byte(fmt.Sprintf("error: origin %q, want %q", r.Header.Get("Origin"), want)))
			return
		}
		for {
			kind, data, err := conn.ReadMessage()
			if err != nil {
				return
			}
			if kind != websocket.TextMessage {
				conn.WriteMessage(websocket.TextMessage, []byte(fmt.Sprintf("error: message type %d", kind)))
				return
			}
			half := len(data) / 2
			for _, part := range [][]byte{{}, data[:half], data[half:]} {
				if err := conn.WriteMessage(websocket.BinaryMessage, part); err != nil {
					return
				}
			}
		}
	})
	log.Fatal(http.ListenAndServe(*addr, nil))
}
