// wsload: a websocket echo backend and a load client for the websocket benchmark, on the
// standard library only, so that neither end limits what is measured between them.
//
//	wsload echo -listen ADDR
//	wsload load -addr HOST:PORT [-tls -ca F -cert F -key F] [-path P] -conns N -window W
//	            -size BYTES -seconds S [-rate R] [-cpu-pid PID]
//
// The echo backend sends every frame back as it came (opcode and fin kept), answers pings
// and echoes a close. The load client keeps `window` messages in flight on each connection and
// prints one JSON line: messages completed, rate, payload MB/s one way, round-trip percentiles.
// With -rate it offers at most R messages per second over all connections, each connection its
// share on a fixed schedule (a message that the window holds back is sent as soon as it opens,
// so the offered rate is kept while the relay keeps up). With -cpu-pid it also reports the CPU
// time, user and system, that process spent over the measured time, per message completed, and
// its share of one core.
package main

import (
	"bufio"
	"bytes"
	"crypto/sha1"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

const guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

func acceptKey(key string) string {
	h := sha1.Sum([]byte(key + guid))
	return base64.StdEncoding.EncodeToString(h[:])
}

// xorMask masks or unmasks b in place, starting at position pos of the payload.
func xorMask(b []byte, key [4]byte, pos int) {
	var k [8]byte
	for i := 0; i < 8; i++ {
		k[i] = key[(pos+i)&3]
	}
	k64 := binary.LittleEndian.Uint64(k[:])
	i := 0
	for ; i+8 <= len(b); i += 8 {
		binary.LittleEndian.PutUint64(b[i:], binary.LittleEndian.Uint64(b[i:])^k64)
	}
	for ; i < len(b); i++ {
		b[i] ^= k[i&7]
	}
}

type header struct {
	fin    bool
	op     byte
	masked bool
	key    [4]byte
	length int
}

func readHeader(r *bufio.Reader) (header, error) {
	var h header
	var b [8]byte
	if _, err := io.ReadFull(r, b[:2]); err != nil {
		return h, err
	}
	h.fin = b[0]&0x80 != 0
	h.op = b[0] & 0x0F
	h.masked = b[1]&0x80 != 0
	n := int(b[1] & 0x7F)
	switch n {
	case 126:
		if _, err := io.ReadFull(r, b[:2]); err != nil {
			return h, err
		}
		n = int(binary.BigEndian.Uint16(b[:2]))
	case 127:
		if _, err := io.ReadFull(r, b[:8]); err != nil {
			return h, err
		}
		n = int(binary.BigEndian.Uint64(b[:8]))
	}
	h.length = n
	if h.masked {
		if _, err := io.ReadFull(r, h.key[:]); err != nil {
			return h, err
		}
	}
	return h, nil
}

func appendHeader(out []byte, fin bool, op byte, n int, key *[4]byte) []byte {
	b0 := op
	if fin {
		b0 |= 0x80
	}
	var bit byte
	if key != nil {
		bit = 0x80
	}
	out = append(out, b0)
	switch {
	case n < 126:
		out = append(out, bit|byte(n))
	case n <= 0xFFFF:
		out = append(out, bit|126, byte(n>>8), byte(n))
	default:
		out = append(out, bit|127)
		out = binary.BigEndian.AppendUint64(out, uint64(n))
	}
	if key != nil {
		out = append(out, key[:]...)
	}
	return out
}

// --- echo -------------------------------------------------------------------------------------

func echo(listen string) error {
	l, err := net.Listen("tcp", listen)
	if err != nil {
		return err
	}
	fmt.Println("listening", l.Addr())
	for {
		c, err := l.Accept()
		if err != nil {
			return err
		}
		go serveEcho(c)
	}
}

func serveEcho(c net.Conn) {
	defer c.Close()
	r := bufio.NewReaderSize(c, 64<<10)
	w := bufio.NewWriterSize(c, 64<<10)
	req, err := http.ReadRequest(r)
	if err != nil {
		return
	}
	fmt.Fprintf(w, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"+
		"Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
		acceptKey(req.Header.Get("Sec-WebSocket-Key")))
	if err := w.Flush(); err != nil {
		return
	}
	buf := make([]byte, 64<<10)
	var head []byte
	for {
		h, err := readHeader(r)
		if err != nil {
			return
		}
		op := h.op
		if op == 9 {
			op = 10
		}
		head = appendHeader(head[:0], h.fin, op, h.length, nil)
		if _, err := w.Write(head); err != nil {
			return
		}
		for done := 0; done < h.length; {
			n := h.length - done
			if n > len(buf) {
				n = len(buf)
			}
			if _, err := io.ReadFull(r, buf[:n]); err != nil {
				return
			}
			if h.masked {
				xorMask(buf[:n], h.key, done)
			}
			if _, err := w.Write(buf[:n]); err != nil {
				return
			}
			done += n
		}
		if r.Buffered() == 0 || h.op == 8 {
			if err := w.Flush(); err != nil {
				return
			}
		}
		if h.op == 8 {
			return
		}
	}
}

// --- load -------------------------------------------------------------------------------------

type loadConfig struct {
	addr, path          string
	tls                 *tls.Config
	conns, window, size int
	seconds             float64
	rate                float64
	cpuPid              int
}

// cpuTime is the user and system time a process (all its threads) has spent so far.
func cpuTime(pid int) (time.Duration, error) {
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", pid))
	if err != nil {
		return 0, err
	}
	// The fields after the command name, which may hold spaces, start after its last ')'.
	i := bytes.LastIndexByte(b, ')')
	if i < 0 {
		return 0, errors.New("malformed stat of process")
	}
	f := strings.Fields(string(b[i+1:]))
	if len(f) < 13 {
		return 0, errors.New("short stat of process")
	}
	var ticks int64
	for _, s := range f[11:13] {
		n, err := strconv.ParseInt(s, 10, 64)
		if err != nil {
			return 0, err
		}
		ticks += n
	}
	// The kernel's clock ticks for user space are 100 a second on every Linux port.
	return time.Duration(ticks) * 10 * time.Millisecond, nil
}

func tlsConfig(ca, cert, key string) (*tls.Config, error) {
	pem, err := os.ReadFile(ca)
	if err != nil {
		return nil, err
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(pem) {
		return nil, errors.New("no CA certificate in " + ca)
	}
	cfg := &tls.Config{
		// The chain is checked against the CA; the name is the service's, not the address.
		InsecureSkipVerify: true,
		VerifyConnection: func(cs tls.ConnectionState) error {
			opts := x509.VerifyOptions{Roots: roots, Intermediates: x509.NewCertPool()}
			for _, c := range cs.PeerCertificates[1:] {
				opts.Intermediates.AddCert(c)
			}
			_, err := cs.PeerCertificates[0].Verify(opts)
			return err
		},
	}
	if cert != "" {
		pair, err := tls.LoadX509KeyPair(cert, key)
		if err != nil {
			return nil, err
		}
		cfg.Certificates = []tls.Certificate{pair}
	}
	return cfg, nil
}

func dial(cfg *loadConfig) (net.Conn, *bufio.Reader, error) {
	c, err := net.DialTimeout("tcp", cfg.addr, 30*time.Second)
	if err != nil {
		return nil, nil, err
	}
	if cfg.tls != nil {
		t := tls.Client(c, cfg.tls)
		if err := t.Handshake(); err != nil {
			c.Close()
			return nil, nil, err
		}
		c = t
	}
	key := base64.StdEncoding.EncodeToString([]byte("wsload-key-16byt"))
	fmt.Fprintf(c, "GET %s HTTP/1.1\r\nHost: ws.example\r\nUpgrade: websocket\r\n"+
		"Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
		cfg.path, key)
	r := bufio.NewReaderSize(c, 64<<10)
	res, err := http.ReadResponse(r, nil)
	if err != nil {
		c.Close()
		return nil, nil, err
	}
	if res.StatusCode != 101 || res.Header.Get("Sec-WebSocket-Accept") != acceptKey(key) {
		c.Close()
		return nil, nil, fmt.Errorf("upgrade answered %s", res.Status)
	}
	return c, r, nil
}

type result struct {
	messages  int64
	latencies []time.Duration
	err       error
}

func runConn(cfg *loadConfig, msg []byte, ready *sync.WaitGroup, start <-chan struct{},
	stop <-chan struct{}, out chan<- result) {
	c, r, err := dial(cfg)
	ready.Done()
	if err != nil {
		out <- result{err: err}
		return
	}
	defer c.Close()
	sent := make(chan time.Time, cfg.window)
	var res result
	var stopped atomic.Bool
	readDone := make(chan struct{})
	go func() {
		defer close(readDone)
		for {
			h, err := readHeader(r)
			if err != nil {
				if !stopped.Load() {
					res.err = err
				}
				return
			}
			if _, err := r.Discard(h.length); err != nil {
				if !stopped.Load() {
					res.err = err
				}
				return
			}
			if h.op == 8 {
				return
			}
			if !h.fin || h.op >= 8 {
				continue
			}
			t := <-sent
			if stopped.Load() {
				continue
			}
			res.messages++
			res.latencies = append(res.latencies, time.Since(t))
		}
	}()
	<-start
	// Paced: the n-th message of this connection is due at began + n*interval. Messages that
	// fell due meanwhile go out one by one, as a client sending at that rate would send them.
	var interval time.Duration
	if cfg.rate > 0 {
		interval = time.Duration(float64(time.Second) * float64(cfg.conns) / cfg.rate)
	}
	began := time.Now()
	for n := int64(0); !stopped.Load(); n++ {
		if interval > 0 {
			if wait := time.Until(began.Add(time.Duration(n) * interval)); wait > 0 {
				select {
				case <-stop:
					stopped.Store(true)
					continue
				case <-time.After(wait):
				}
			}
		}
		select {
		case <-stop:
			stopped.Store(true)
		case sent <- time.Now():
			if _, err := c.Write(msg); err != nil {
				stopped.Store(true)
			}
		}
	}
	c.Close()
	<-readDone
	out <- res
}

func load(cfg *loadConfig) error {
	key := [4]byte{0x11, 0x22, 0x33, 0x44}
	payload := make([]byte, cfg.size)
	for i := range payload {
		payload[i] = byte(i * 7)
	}
	msg := appendHeader(nil, true, 2, cfg.size, &key)
	masked := append([]byte(nil), payload...)
	xorMask(masked, key, 0)
	msg = append(msg, masked...)

	start, stop := make(chan struct{}), make(chan struct{})
	out := make(chan result, cfg.conns)
	var wg, ready sync.WaitGroup
	for i := 0; i < cfg.conns; i++ {
		wg.Add(1)
		ready.Add(1)
		go func() {
			defer wg.Done()
			runConn(cfg, msg, &ready, start, stop, out)
		}()
	}
	// Every connection upgraded before the clock starts: the handshakes are not measured.
	ready.Wait()
	var cpuBefore, cpuAfter time.Duration
	if cfg.cpuPid > 0 {
		var err error
		if cpuBefore, err = cpuTime(cfg.cpuPid); err != nil {
			return err
		}
	}
	began := time.Now()
	close(start)
	time.Sleep(time.Duration(cfg.seconds * float64(time.Second)))
	if cfg.cpuPid > 0 {
		var err error
		if cpuAfter, err = cpuTime(cfg.cpuPid); err != nil {
			return err
		}
	}
	close(stop)
	elapsed := time.Since(began).Seconds()
	wg.Wait()
	close(out)
	var total int64
	var all []time.Duration
	for res := range out {
		if res.err != nil {
			return res.err
		}
		total += res.messages
		all = append(all, res.latencies...)
	}
	if total == 0 {
		return errors.New("no message came back")
	}
	sort.Slice(all, func(i, j int) bool { return all[i] < all[j] })
	pct := func(p float64) float64 {
		return float64(all[int(p*float64(len(all)-1))].Microseconds())
	}
	report := map[string]float64{
		"messages":   float64(total),
		"msgs_per_s": float64(total) / elapsed,
		"mb_per_s":   float64(total) * float64(cfg.size) / elapsed / 1e6,
		"p50_us":     pct(0.5),
		"p99_us":     pct(0.99),
	}
	if cfg.cpuPid > 0 {
		report["cpu_us_per_msg"] = float64((cpuAfter - cpuBefore).Microseconds()) / float64(total)
		report["cpu_share"] = (cpuAfter - cpuBefore).Seconds() / cfg.seconds
	}
	return json.NewEncoder(os.Stdout).Encode(report)
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: wsload echo|load ...")
		os.Exit(2)
	}
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	var err error
	switch os.Args[1] {
	case "echo":
		listen := fs.String("listen", "127.0.0.1:0", "address to listen on")
		fs.Parse(os.Args[2:])
		err = echo(*listen)
	case "load":
		cfg := &loadConfig{}
		fs.StringVar(&cfg.addr, "addr", "", "host:port to connect to")
		fs.StringVar(&cfg.path, "path", "/", "request path")
		useTLS := fs.Bool("tls", false, "TLS to the address")
		ca := fs.String("ca", "", "CA certificate checking the server")
		cert := fs.String("cert", "", "client certificate")
		key := fs.String("key", "", "client key")
		fs.IntVar(&cfg.conns, "conns", 1, "connections")
		fs.IntVar(&cfg.window, "window", 1, "messages in flight per connection")
		fs.IntVar(&cfg.size, "size", 64, "message size in bytes")
		fs.Float64Var(&cfg.seconds, "seconds", 5, "measured time")
		fs.Float64Var(&cfg.rate, "rate", 0, "messages offered per second over all connections (0: as fast as the window allows)")
		fs.IntVar(&cfg.cpuPid, "cpu-pid", 0, "process whose CPU time per message is reported")
		fs.Parse(os.Args[2:])
		if *useTLS {
			if cfg.tls, err = tlsConfig(*ca, *cert, *key); err != nil {
				break
			}
		}
		err = load(cfg)
	default:
		err = errors.New("unknown command " + os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "wsload:", err)
		os.Exit(1)
	}
}
