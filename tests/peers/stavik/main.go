// Command stavikpeer stands in for Stavik on the agent's controller link: it reads the clear
// bootstrap frame, runs TLS as "stavik-CN" with a test CA that requires the agent's client
// certificate, and follows a script of expectations and answers. Everything it reads and every
// failed expectation goes to a JSON-lines event file that the tests inspect.
package main

import (
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/gob"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"sync"
	"time"
)

const maxFrame = 1 << 20

var (
	stateDir   = flag.String("state", "", "directory of the test CA (created when missing)")
	agentDir   = flag.String("agent-dir", "", "write cacert.crt, tollgate.crt, tollgate.key here")
	agentValid = flag.Duration("agent-valid", 365*24*time.Hour, "validity of the agent certificate")
	agentAge   = flag.Duration("agent-age", 0, "how long ago the agent certificate was issued")
	genOnly    = flag.Bool("gen-only", false, "write the files and exit")
	listenAddr = flag.String("listen", "127.0.0.1:0", "address to listen on")
	addrFile   = flag.String("addr-file", "", "write the listening address here once ready")
	scriptPath = flag.String("script", "", "JSON script (empty: allow resync and hold every connection)")
	eventsPath = flag.String("events", "", "JSON-lines event log")
	serverName = flag.String("server-name", "stavik-CN", "name in Stavik's certificate and expected SNI")
	benchMode  = flag.Bool("bench", false, "allow resync, then count messages until a bench-end report")
	maxConns   = flag.Int("max-conns", 0, "exit after this many connections ended (0: never)")
)

type event map[string]any

type eventLog struct {
	mu  sync.Mutex
	out io.Writer
}

func (l *eventLog) put(e event) {
	e["t"] = float64(time.Now().UnixNano()) / 1e6
	b, _ := json.Marshal(e)
	l.mu.Lock()
	defer l.mu.Unlock()
	if l.out != nil {
		l.out.Write(append(b, '\n'))
	}
}

var events = &eventLog{}

func fatalf(conn int, format string, args ...any) {
	msg := fmt.Sprintf(format, args...)
	events.put(event{"event": "assert_failed", "conn": conn, "error": msg})
	fmt.Fprintln(os.Stderr, "ASSERT FAILED:", msg)
	os.Exit(3)
}

func main() {
	flag.Parse()
	if *eventsPath != "" {
		f, err := os.OpenFile(*eventsPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		events.out = f
	}
	if *stateDir == "" {
		fmt.Fprintln(os.Stderr, "-state is required")
		os.Exit(2)
	}
	ca, err := loadOrCreateCA(*stateDir)
	if err != nil {
		fmt.Fprintln(os.Stderr, "CA:", err)
		os.Exit(1)
	}
	if *agentDir != "" {
		if err := ca.writeAgentFiles(*agentDir, *agentValid, *agentAge); err != nil {
			fmt.Fprintln(os.Stderr, "agent files:", err)
			os.Exit(1)
		}
	}
	if *genOnly {
		return
	}
	sc, err := loadScript(*scriptPath)
	if err != nil {
		fmt.Fprintln(os.Stderr, "script:", err)
		os.Exit(2)
	}
	certPEM, keyPEM, err := ca.serverPair(*serverName)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	pair, err := tls.X509KeyPair(certPEM, keyPEM)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	roots := x509.NewCertPool()
	roots.AddCert(ca.cert)

	ln, err := net.Listen("tcp", *listenAddr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	addr := ln.Addr().String()
	if *addrFile != "" {
		tmp := *addrFile + ".tmp"
		os.WriteFile(tmp, []byte(addr), 0o644)
		os.Rename(tmp, *addrFile)
	}
	fmt.Println("LISTEN", addr)
	events.put(event{"event": "listen", "addr": addr})

	// One connection at a time, like the agent's single link.
	for idx := 0; *maxConns == 0 || idx < *maxConns; idx++ {
		raw, err := ln.Accept()
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		events.put(event{"event": "accept", "conn": idx, "remote": raw.RemoteAddr().String()})
		serve(idx, raw, sc.forConn(idx), ca, pair, roots)
	}
}

// readBootstrap checks the clear frame: a little-endian length and one complete object stream
// holding exactly one "BootstrapTollgateInfo" whose payload is present and empty.
func readBootstrap(idx int, c net.Conn) {
	c.SetReadDeadline(time.Now().Add(10 * time.Second))
	defer c.SetReadDeadline(time.Time{})
	var hdr [4]byte
	if _, err := io.ReadFull(c, hdr[:]); err != nil {
		fatalf(idx, "bootstrap length: %v", err)
	}
	n := binary.LittleEndian.Uint32(hdr[:])
	if n == 0 || n > maxFrame {
		fatalf(idx, "bootstrap length %d out of range", n)
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(c, body); err != nil {
		fatalf(idx, "bootstrap body: %v", err)
	}
	r := bytes.NewReader(body)
	dec := gob.NewDecoder(r)
	var msgs []*TollgateMessage
	if err := dec.Decode(&msgs); err != nil {
		fatalf(idx, "bootstrap decode: %v", err)
	}
	var extra []*TollgateMessage
	if err := dec.Decode(&extra); err != io.EOF {
		fatalf(idx, "bootstrap stream holds more than one value (%v)", err)
	}
	if r.Len() != 0 {
		fatalf(idx, "bootstrap frame has %d bytes after the stream", r.Len())
	}
	if len(msgs) != 1 || msgs[0] == nil || msgs[0].MsgType != "BootstrapTollgateInfo" {
		fatalf(idx, "bootstrap holds %+v", msgs)
	}
	b := msgs[0].BootstrapTollgateInfo
	if b == nil {
		fatalf(idx, "bootstrap payload absent")
	}
	if b.CASignInfo != nil || b.Nonce != "" || !b.Timestamp.IsZero() || b.Signature != "" {
		fatalf(idx, "bootstrap payload not empty: %+v", b)
	}
	events.put(event{"event": "bootstrap", "conn": idx, "length": n})
}

type received struct {
	m        *TollgateMessage
	batch    int
	index    int
	batchLen int
	at       time.Time
}

type link struct {
	idx   int
	tc    *tls.Conn
	enc   *gob.Encoder
	msgs  chan received
	ca    *authority
	last  time.Time // end of the previous step
	batch int
}

func summary(m *TollgateMessage) event {
	e := event{"type": m.MsgType}
	switch {
	case m.HostInfo != nil:
		e["hostname"] = m.HostInfo.Hostname
		e["ips"] = m.HostInfo.IPs
	case m.LinksInfo != nil:
		l := m.LinksInfo
		e["link_id"] = l.LinkID
		e["src_id"] = l.SrcID
		e["src_ip"] = l.SrcIP
		e["dest_id"] = l.DestID
		e["dest_ip"] = l.DestIP
		e["dest_port"] = l.DestPort
	case m.ContainerEventsInfo != nil:
		c := m.ContainerEventsInfo
		e["container_id"] = c.ContainerID
		e["action"] = c.Action
		e["port_map"] = c.PortMap
		e["labels"] = c.Labels
		if c.Message != "" {
			e["message"] = c.Message
		}
	case m.TLSInfo != nil:
		t := m.TLSInfo
		e["link_id"] = t.LinkID
		e["version"] = t.Version
		e["cipher_suite"] = t.CipherSuite
		e["subject"] = t.Subject
		e["dns_names"] = t.DNSNames
		e["issuer"] = t.Issuer
		e["client_subject"] = t.ClientSubject
	case m.CASignInfo != nil:
		e["id"] = m.CASignInfo.ID
	case m.SecurityEventsInfo != nil:
		e["event_type"] = m.SecurityEventsInfo.EventType
		e["event_action"] = m.SecurityEventsInfo.EventAction
		e["timestamp"] = m.SecurityEventsInfo.Timestamp
		e["event_json"] = m.SecurityEventsInfo.EventJSON
	case m.TollgateServiceHandlingInfo != nil:
		e["report"] = m.TollgateServiceHandlingInfo.Report
	}
	if len(m.DiscardLinks) > 0 {
		e["discard"] = m.DiscardLinks
	}
	return e
}

func serve(idx int, raw net.Conn, steps []step, ca *authority, pair tls.Certificate, roots *x509.CertPool) {
	defer raw.Close()
	readBootstrap(idx, raw)
	cfg := &tls.Config{
		Certificates: []tls.Certificate{pair},
		ClientAuth:   tls.RequireAndVerifyClientCert,
		ClientCAs:    roots,
		GetConfigForClient: func(h *tls.ClientHelloInfo) (*tls.Config, error) {
			events.put(event{"event": "client_hello", "conn": idx, "server_name": h.ServerName})
			if h.ServerName != *serverName {
				fatalf(idx, "TLS server name %q, want %q", h.ServerName, *serverName)
			}
			return nil, nil
		},
	}
	tc := tls.Server(raw, cfg)
	tc.SetDeadline(time.Now().Add(10 * time.Second))
	if err := tc.Handshake(); err != nil {
		// An agent that gives up on the handshake is a case the tests provoke on purpose.
		events.put(event{"event": "handshake_failed", "conn": idx, "error": err.Error()})
		return
	}
	tc.SetDeadline(time.Time{})
	st := tc.ConnectionState()
	e := event{"event": "tls", "conn": idx}
	if len(st.PeerCertificates) > 0 {
		c := st.PeerCertificates[0]
		e["client_cn"] = c.Subject.CommonName
		e["client_serial"] = c.SerialNumber.String()
		e["client_not_after"] = c.NotAfter.Unix()
	}
	events.put(e)

	l := &link{idx: idx, tc: tc, enc: gob.NewEncoder(tc), msgs: make(chan received, 1<<16), ca: ca,
		last: time.Now()}
	go l.read()
	for i, s := range steps {
		events.put(event{"event": "step", "conn": idx, "step": i, "op": s.Op})
		if done := l.run(s); done {
			return
		}
		l.last = time.Now()
	}
	// Hold the link: keep reading until the agent closes it.
	for range l.msgs {
	}
}

func (l *link) read() {
	defer close(l.msgs)
	dec := gob.NewDecoder(l.tc)
	for b := 0; ; b++ {
		var batch []*TollgateMessage
		if err := dec.Decode(&batch); err != nil {
			reason := err.Error()
			if errors.Is(err, io.EOF) {
				reason = "EOF"
			}
			events.put(event{"event": "eof", "conn": l.idx, "error": reason})
			return
		}
		now := time.Now()
		if !*benchMode {
			types := make([]string, len(batch))
			for i, m := range batch {
				if m != nil {
					types[i] = m.MsgType
				}
			}
			events.put(event{"event": "batch", "conn": l.idx, "batch": b, "types": types})
			for i, m := range batch {
				if m == nil {
					continue
				}
				e := summary(m)
				e["event"], e["conn"], e["batch"], e["index"] = "msg", l.idx, b, i
				events.put(e)
			}
		}
		for i, m := range batch {
			if m != nil {
				l.msgs <- received{m: m, batch: b, index: i, batchLen: len(batch), at: now}
			}
		}
	}
}

func (l *link) send(msgs []*TollgateMessage) {
	types := make([]string, len(msgs))
	for i, m := range msgs {
		types[i] = m.MsgType
	}
	l.tc.SetWriteDeadline(time.Now().Add(10 * time.Second))
	err := l.enc.Encode(msgs)
	l.tc.SetWriteDeadline(time.Time{})
	e := event{"event": "sent", "conn": l.idx, "types": types}
	if err != nil {
		e["error"] = err.Error()
	}
	events.put(e)
}

func contains(list []string, s string) bool {
	for _, x := range list {
		if x == s {
			return true
		}
	}
	return false
}

// next returns the next message whose kind is not skipped, or nil at the end of the link or
// after the time-out.
func (l *link) next(skip []string, timeout time.Duration) (*received, bool) {
	timer := time.NewTimer(timeout)
	defer timer.Stop()
	for {
		select {
		case r, ok := <-l.msgs:
			if !ok {
				return nil, true
			}
			if contains(skip, r.m.MsgType) {
				continue
			}
			return &r, false
		case <-timer.C:
			return nil, false
		}
	}
}

func orDefault(v, d int) int {
	if v == 0 {
		return d
	}
	return v
}

// expectType waits for the next message of kind want; a skip list of "*" passes over every
// other kind.
func (l *link) expectType(s step, want string) *received {
	deadline := time.Now().Add(time.Duration(orDefault(s.TimeoutMs, 30000)) * time.Millisecond)
	for {
		r, eof := l.next(s.skip(), time.Until(deadline))
		if r == nil {
			fatalf(l.idx, "expected %s, got %s", want, map[bool]string{true: "end of link", false: "nothing in time"}[eof])
		}
		if r.m.MsgType == want {
			return r
		}
		if !contains(s.skip(), "*") {
			fatalf(l.idx, "expected %s, got %s (%+v)", want, r.m.MsgType, summary(r.m))
		}
	}
}

// run performs one step; true ends the connection.
func (l *link) run(s step) bool {
	switch s.Op {
	case "expect":
		r := l.expectType(s, s.Type)
		if s.Alone && r.batchLen != 1 {
			fatalf(l.idx, "%s travelled in a batch of %d", s.Type, r.batchLen)
		}
		gap := r.at.Sub(l.last)
		if s.GapMinMs > 0 && gap < time.Duration(s.GapMinMs)*time.Millisecond {
			fatalf(l.idx, "%s came after %v, expected at least %dms", s.Type, gap, s.GapMinMs)
		}
		if s.GapMaxMs > 0 && gap > time.Duration(s.GapMaxMs)*time.Millisecond {
			fatalf(l.idx, "%s came after %v, expected at most %dms", s.Type, gap, s.GapMaxMs)
		}
		events.put(event{"event": "expected", "conn": l.idx, "type": s.Type, "gap_ms": gap.Milliseconds()})
	case "expect_resync":
		// Refreshed containers, then links, then "ResyncDone", then the TLS details.
		order := map[string]int{"ContainerEventsInfo": 0, "LinksInfo": 1, "ResyncDone": 2, "TLSInfo": 3}
		counts := map[string]int{}
		phase := 0
		for counts["ResyncDone"] == 0 || counts["TLSInfo"] < s.TLS {
			r, _ := l.next(s.skip(), time.Duration(orDefault(s.TimeoutMs, 30000))*time.Millisecond)
			if r == nil {
				fatalf(l.idx, "resync incomplete: %v", counts)
			}
			p, ok := order[r.m.MsgType]
			if !ok {
				fatalf(l.idx, "unexpected %s during resync", r.m.MsgType)
			}
			if p < phase {
				fatalf(l.idx, "%s after a later part of the resync (%v)", r.m.MsgType, counts)
			}
			phase = p
			counts[r.m.MsgType]++
		}
		if counts["ContainerEventsInfo"] != s.Containers || counts["LinksInfo"] != s.Links {
			fatalf(l.idx, "resync counts %v, want %d containers, %d links, %d TLS", counts, s.Containers, s.Links, s.TLS)
		}
		events.put(event{"event": "resync_ok", "conn": l.idx, "counts": counts})
	case "send":
		var msgs []*TollgateMessage
		for _, m := range s.Msgs {
			msgs = append(msgs, m.build())
		}
		l.send(msgs)
	case "sign":
		r := l.expectType(s, "CASignReqInfo")
		if r.m.CASignInfo == nil || r.m.CASignInfo.ID != "-1" {
			fatalf(l.idx, "renewal request %+v", r.m.CASignInfo)
		}
		valid, err := time.ParseDuration(orString(s.Valid, "8760h"))
		if err != nil {
			fatalf(l.idx, "bad valid %q", s.Valid)
		}
		certPEM, err := l.ca.signRequest(r.m.CASignInfo.ReqPEM, valid)
		if err != nil {
			fatalf(l.idx, "renewal request does not sign: %v", err)
		}
		answer := string(certPEM)
		if s.Malformed {
			answer = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
		}
		events.put(event{"event": "signed", "conn": l.idx, "malformed": s.Malformed})
		l.send([]*TollgateMessage{{MsgType: "CASignInfo", CASignInfo: &CASignInfo{ID: "-1", CertPEM: answer}}})
	case "expect_event":
		l.expectEvent(s)
	case "sign_csr":
		l.signCSRs(s)
	case "serve_dir":
		l.serveDir(s)
		return true
	case "sleep":
		time.Sleep(time.Duration(s.Ms) * time.Millisecond)
	case "wait_file":
		deadline := time.Now().Add(time.Duration(orDefault(s.TimeoutMs, 30000)) * time.Millisecond)
		for {
			if b, err := os.ReadFile(s.Path); err == nil && strings.Contains(string(b), s.Text) {
				break
			}
			if time.Now().After(deadline) {
				fatalf(l.idx, "%s never held %q", s.Path, s.Text)
			}
			time.Sleep(20 * time.Millisecond)
		}
	case "close":
		events.put(event{"event": "closing", "conn": l.idx})
		l.tc.Close()
		for range l.msgs {
		}
		return true
	case "expect_eof":
		deadline := time.Duration(orDefault(s.TimeoutMs, 30000)) * time.Millisecond
		for {
			r, eof := l.next(nil, deadline)
			if eof {
				events.put(event{"event": "expected_eof", "conn": l.idx})
				return true
			}
			if r == nil {
				fatalf(l.idx, "the agent did not close the link")
			}
			if contains(s.Forbid, r.m.MsgType) {
				fatalf(l.idx, "%s arrived before the link closed", r.m.MsgType)
			}
		}
	case "keepalives":
		// Count keep-alives over a window; other traffic is fine.
		var times []float64
		end := time.Now().Add(time.Duration(s.Ms) * time.Millisecond)
		for time.Now().Before(end) {
			r, eof := l.next(nil, time.Until(end))
			if eof {
				fatalf(l.idx, "link ended while counting keep-alives")
			}
			if r != nil && r.m.MsgType == "KeepAlive" {
				if r.batchLen != 1 {
					fatalf(l.idx, "KeepAlive in a batch of %d", r.batchLen)
				}
				times = append(times, float64(r.at.UnixNano())/1e6)
			}
		}
		events.put(event{"event": "keepalives", "conn": l.idx, "times": times})
	case "count_until":
		// Decodes everything and reports how many messages came before the end marker.
		n := 0
		for {
			r, eof := l.next([]string{"KeepAlive"}, time.Duration(orDefault(s.TimeoutMs, 600000))*time.Millisecond)
			if r == nil {
				fatalf(l.idx, "count_until ended early (eof=%v) after %d", eof, n)
			}
			if h := r.m.TollgateServiceHandlingInfo; h != nil && strings.HasPrefix(h.Report, s.Report) {
				fmt.Printf("COUNT %d %s\n", n, h.Report)
				events.put(event{"event": "count", "conn": l.idx, "n": n})
				if s.Repeat {
					n = 0
					continue
				}
				break
			}
			n++
		}
	default:
		fatalf(l.idx, "unknown op %q", s.Op)
	}
	return false
}

func orString(v, d string) string {
	if v == "" {
		return d
	}
	return v
}
