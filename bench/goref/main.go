// A minimal net/http server answering the health body, as the standard library would: the
// reference the server's own figures are compared with.
package main

import (
	"net/http"
	"os"
)

func main() {
	body := []byte(`{"success":true,"data":{"service":"fenvale-api","status":"OK","timestamp":"2025-01-31T09:05:07.123456789Z","uptime":1234567890,"version":"2.0.0"},"message":"API is running"}` + "\n")
	http.HandleFunc("/api/v1/health", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(http.StatusOK)
		w.Write(body)
	})
	if err := http.ListenAndServe("127.0.0.1:"+os.Args[1], nil); err != nil {
		os.Exit(1)
	}
}
