// A minimal net/http server, as the standard library would write it: the reference the
// server's own figures are compared with. It answers the health body, and, given a TMDB base
// URL, the popular films page: TMDB's answer decoded into records and encoded again in the
// server's envelope, over pooled keep-alive connections.
//
//	goref PORT [TMDB_BASE_URL]
package main

import (
	"bytes"
	"encoding/json"
	"io"
	"net/http"
	"os"
	"strconv"
	"time"
)

type film struct {
	ID               int64   `json:"id"`
	Title            string  `json:"title"`
	OriginalTitle    string  `json:"original_title"`
	Overview         string  `json:"overview"`
	PosterPath       *string `json:"poster_path"`
	BackdropPath     *string `json:"backdrop_path"`
	ReleaseDate      string  `json:"release_date"`
	GenreIDs         []int64 `json:"genre_ids"`
	Genres           []genre `json:"genres"`
	VoteAverage      float64 `json:"vote_average"`
	VoteCount        int64   `json:"vote_count"`
	Popularity       float64 `json:"popularity"`
	Adult            bool    `json:"adult"`
	Video            bool    `json:"video"`
	OriginalLanguage string  `json:"original_language"`
}

type genre struct {
	ID   int64  `json:"id"`
	Name string `json:"name"`
}

type page struct {
	Page         int64  `json:"page"`
	Results      []film `json:"results"`
	TotalPages   int64  `json:"total_pages"`
	TotalResults int64  `json:"total_results"`
}

type envelope struct {
	Success bool  `json:"success"`
	Data    *page `json:"data"`
}

// Bodies larger than this from TMDB are refused, as the server refuses them.
const maxUpstream = 8 << 20

func fail(w http.ResponseWriter, status int) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	w.Write([]byte(`{"success":false,"message":"TMDB request failed"}` + "\n"))
}

func main() {
	health := []byte(`{"success":true,"data":{"service":"fenvale-api","status":"OK","timestamp":"2025-01-31T09:05:07.123456789Z","uptime":1234567890,"version":"2.0.0"},"message":"API is running"}` + "\n")
	http.HandleFunc("/api/v1/health", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(http.StatusOK)
		w.Write(health)
	})

	if len(os.Args) > 2 {
		base := os.Args[2]
		token := os.Getenv("TMDB_ACCESS_TOKEN")
		client := &http.Client{
			Timeout: 30 * time.Second,
			Transport: &http.Transport{
				MaxIdleConns:        0,
				MaxIdleConnsPerHost: 16384,
				IdleConnTimeout:     90 * time.Second,
			},
		}
		http.HandleFunc("/api/v1/movies/popular", func(w http.ResponseWriter, r *http.Request) {
			n := 1
			if p := r.URL.Query().Get("page"); p != "" {
				v, err := strconv.Atoi(p)
				if err != nil || v < 1 || v > 500 {
					fail(w, http.StatusBadRequest)
					return
				}
				n = v
			}
			req, err := http.NewRequestWithContext(r.Context(), http.MethodGet,
				base+"/movie/popular?language=ru-RU&page="+strconv.Itoa(n), nil)
			if err != nil {
				fail(w, http.StatusInternalServerError)
				return
			}
			req.Header.Set("Accept", "application/json")
			if token != "" {
				req.Header.Set("Authorization", "Bearer "+token)
			}
			resp, err := client.Do(req)
			if err != nil {
				fail(w, http.StatusBadGateway)
				return
			}
			defer resp.Body.Close()
			if resp.StatusCode != http.StatusOK {
				io.Copy(io.Discard, io.LimitReader(resp.Body, maxUpstream))
				fail(w, http.StatusBadGateway)
				return
			}
			var pg page
			if err := json.NewDecoder(io.LimitReader(resp.Body, maxUpstream)).Decode(&pg); err != nil {
				fail(w, http.StatusBadGateway)
				return
			}
			var buf bytes.Buffer
			enc := json.NewEncoder(&buf)
			enc.SetEscapeHTML(false)
			if err := enc.Encode(envelope{Success: true, Data: &pg}); err != nil {
				fail(w, http.StatusInternalServerError)
				return
			}
			w.Header().Set("Content-Type", "application/json")
			w.Header().Set("Content-Length", strconv.Itoa(buf.Len()))
			w.WriteHeader(http.StatusOK)
			w.Write(buf.Bytes())
		})
	}

	if err := http.ListenAndServe("127.0.0.1:"+os.Args[1], nil); err != nil {
		os.Exit(1)
	}
}
