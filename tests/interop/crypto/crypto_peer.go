// Reference stream-encryption peer: AES-128-CFB with the key from PBKDF2-HMAC-SHA1 (64 rounds,
// 16 bytes) over SECRET and SALT; the IV leads each direction.
//
//	crypto_peer encrypt SECRET SALT < plain > wire
//	crypto_peer decrypt SECRET SALT < wire > plain
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha1"
	"encoding/binary"
	"io"
	"os"
)

// One-block PBKDF2 (16 bytes of output fit in one SHA-1 block).
func pbkdf2(password, salt []byte, iter int) []byte {
	prf := hmac.New(sha1.New, password)
	var idx [4]byte
	binary.BigEndian.PutUint32(idx[:], 1)
	prf.Write(salt)
	prf.Write(idx[:])
	u := prf.Sum(nil)
	t := append([]byte(nil), u...)
	for i := 1; i < iter; i++ {
		prf.Reset()
		prf.Write(u)
		u = prf.Sum(u[:0])
		for j := range t {
			t[j] ^= u[j]
		}
	}
	return t[:16]
}

func main() {
	key := pbkdf2([]byte(os.Args[2]), []byte(os.Args[3]), 64)
	block, err := aes.NewCipher(key)
	if err != nil {
		os.Exit(1)
	}
	iv := make([]byte, aes.BlockSize)
	switch os.Args[1] {
	case "encrypt":
		rand.Read(iv)
		os.Stdout.Write(iv)
		w := &cipher.StreamWriter{S: cipher.NewCFBEncrypter(block, iv), W: os.Stdout}
		io.Copy(w, os.Stdin)
	case "decrypt":
		if _, err := io.ReadFull(os.Stdin, iv); err != nil {
			os.Exit(1)
		}
		r := &cipher.StreamReader{S: cipher.NewCFBDecrypter(block, iv), R: os.Stdin}
		io.Copy(os.Stdout, r)
	}
}
