package main

import (
	"crypto/x509"
	"encoding/json"
	"encoding/pem"
	"os"
	"path/filepath"
	"reflect"
	"sort"
	"strings"
	"time"
)

// expectEvent waits, passing over every other message, for a "SecurityEventsInfo" of the
// step's kind and action whose JSON body holds every key of Match with an equal value.
func (l *link) expectEvent(s step) {
	deadline := time.Now().Add(time.Duration(orDefault(s.TimeoutMs, 30000)) * time.Millisecond)
	for {
		r, eof := l.next(nil, time.Until(deadline))
		if r == nil {
			fatalf(l.idx, "expected a %s/%s event matching %v, got %s", s.EventType, s.EventAction, s.Match,
				map[bool]string{true: "end of link", false: "nothing in time"}[eof])
		}
		e := r.m.SecurityEventsInfo
		if r.m.MsgType != "SecurityEventsInfo" || e == nil || e.EventType != s.EventType || e.EventAction != s.EventAction {
			continue
		}
		var body map[string]any
		if err := json.Unmarshal([]byte(e.EventJSON), &body); err != nil {
			fatalf(l.idx, "%s/%s event body is not a JSON object: %v (%q)", e.EventType, e.EventAction, err, e.EventJSON)
		}
		if matches(body, s.Match) {
			events.put(event{"event": "expected_event", "conn": l.idx, "event_type": e.EventType,
				"event_action": e.EventAction, "timestamp": e.Timestamp, "body": body})
			return
		}
	}
}

func matches(body, want map[string]any) bool {
	for k, v := range want {
		if got, ok := body[k]; !ok || !reflect.DeepEqual(got, v) {
			return false
		}
	}
	return true
}

// signCSRs answers the agent's signing requests as Stavik's CA does: each "CASignReqInfo" is
// signed by the test CA and comes back as a "CASignInfo" with the same ID. Other messages are
// passed over while waiting.
func (l *link) signCSRs(s step) {
	for i := 0; i < orDefault(s.Count, 1); i++ {
		r := l.expectType(step{TimeoutMs: s.TimeoutMs, Skip: []string{"*"}}, "CASignReqInfo")
		l.signCSR(r, s)
	}
}

// signCSR signs one "CASignReqInfo" of the agent's proxy certificates.
func (l *link) signCSR(r *received, s step) {
	req := r.m.CASignInfo
	if req == nil || req.ID == "" || req.ID == "-1" {
		fatalf(l.idx, "signing request %+v", req)
	}
	e := event{"event": "signed_csr", "conn": l.idx, "id": req.ID}
	if b, _ := pem.Decode([]byte(req.ReqPEM)); b != nil {
		if csr, err := x509.ParseCertificateRequest(b.Bytes); err == nil {
			e["cn"] = csr.Subject.CommonName
			e["ou"] = csr.Subject.OrganizationalUnit
			e["dns"] = csr.DNSNames
		}
	}
	valid, err := time.ParseDuration(orString(s.Valid, "8760h"))
	if err != nil {
		fatalf(l.idx, "bad valid %q", s.Valid)
	}
	certPEM, err := l.ca.signProxyRequest(req.ReqPEM, valid)
	if err != nil {
		fatalf(l.idx, "signing request %s does not sign: %v", req.ID, err)
	}
	events.put(e)
	l.send([]*TollgateMessage{{MsgType: "CASignInfo", CASignInfo: &CASignInfo{ID: req.ID, CertPEM: string(certPEM)}}})
}

// serveDir holds the link for good, acting as Stavik does between its transactions: every
// signing request is answered as it arrives, and every "*.json" file that appears in the step's
// directory (a JSON list of messages, as in "send") is sent in name order and then renamed to
// "*.sent", so that a test decides at run time what Stavik says next.
func (l *link) serveDir(s step) {
	tick := time.NewTicker(50 * time.Millisecond)
	defer tick.Stop()
	for {
		select {
		case r, ok := <-l.msgs:
			if !ok {
				return
			}
			if r.m.MsgType == "CASignReqInfo" && r.m.CASignInfo != nil && r.m.CASignInfo.ID != "-1" {
				l.signCSR(&r, s)
			}
		case <-tick.C:
			l.sendDir(s.Dir)
		}
	}
}

func (l *link) sendDir(dir string) {
	names, err := filepath.Glob(filepath.Join(dir, "*.json"))
	if err != nil {
		fatalf(l.idx, "serve_dir %s: %v", dir, err)
	}
	sort.Strings(names)
	for _, name := range names {
		data, err := os.ReadFile(name)
		if err != nil {
			fatalf(l.idx, "serve_dir %s: %v", name, err)
		}
		var out []outMsg
		if err := json.Unmarshal(data, &out); err != nil {
			fatalf(l.idx, "serve_dir %s: %v", name, err)
		}
		var msgs []*TollgateMessage
		for _, m := range out {
			msgs = append(msgs, m.build())
		}
		l.send(msgs)
		events.put(event{"event": "sent_file", "conn": l.idx, "file": filepath.Base(name)})
		if err := os.Rename(name, strings.TrimSuffix(name, ".json")+".sent"); err != nil {
			fatalf(l.idx, "serve_dir %s: %v", name, err)
		}
	}
}
