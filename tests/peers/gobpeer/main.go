// gobpeer is the controller's side of the object stream in the interop tests, written with
// Go's standard library only:
//
//	gobpeer encode <case>    writes the case's batches as one stream to stdout
//	gobpeer decode <case>    reads one stream from stdin and checks it field by field
//	gobpeer extra            writes a stream of records carrying fields the agent does not know
//	gobpeer frame            writes a bootstrap frame to stdout
//	gobpeer readframe        reads a bootstrap frame from stdin and checks it
//	gobpeer bench [n]        encodes and decodes n batches of 1000 LinksInfo messages
//	gobpeer json             writes records as encoding/json writes them, one per line
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/gob"
	"errors"
	"fmt"
	"io"
	"os"
	"reflect"
	"sort"
	"strconv"
	"time"

	"gobpeer/common"
)

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "gobpeer: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: gobpeer encode|decode <case> | extra | frame | readframe | bench [n]")
	}
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	switch os.Args[1] {
	case "encode":
		enc := gob.NewEncoder(out)
		for _, b := range getCase().batches {
			if err := enc.Encode(b); err != nil {
				fail("encode: %v", err)
			}
		}
	case "decode":
		c := getCase()
		dec := gob.NewDecoder(bufio.NewReader(os.Stdin))
		for i, want := range c.batches {
			var got batch
			if err := dec.Decode(&got); err != nil {
				fail("batch %d: decode: %v", i, err)
			}
			if diffs := compare(fmt.Sprintf("batch[%d]", i), reflect.ValueOf(want), reflect.ValueOf(got)); len(diffs) > 0 {
				for _, d := range diffs {
					fmt.Fprintln(os.Stderr, d)
				}
				os.Exit(1)
			}
		}
		var extra batch
		if err := dec.Decode(&extra); !errors.Is(err, io.EOF) {
			fail("expected the end of the stream after %d batches, got %v", len(c.batches), err)
		}
	case "extra":
		writeExtra(out)
	case "frame":
		var body bytes.Buffer
		if err := gob.NewEncoder(&body).Encode(bootstrapCase()[0]); err != nil {
			fail("encode: %v", err)
		}
		var n [4]byte
		binary.LittleEndian.PutUint32(n[:], uint32(body.Len()))
		out.Write(n[:])
		out.Write(body.Bytes())
	case "readframe":
		readFrame()
	case "json":
		writeJSON(out)
	case "bench":
		n := 20
		if len(os.Args) > 2 {
			n, _ = strconv.Atoi(os.Args[2])
		}
		bench(n)
	default:
		fail("unknown command %q", os.Args[1])
	}
}

type namedCase struct{ batches []batch }

func getCase() namedCase {
	if len(os.Args) < 3 {
		fail("missing case name")
	}
	f, ok := cases[os.Args[2]]
	if !ok {
		fail("unknown case %q", os.Args[2])
	}
	return namedCase{f()}
}

func readFrame() {
	var n [4]byte
	if _, err := io.ReadFull(os.Stdin, n[:]); err != nil {
		fail("frame length: %v", err)
	}
	size := binary.LittleEndian.Uint32(n[:])
	if size > 1048576 {
		fail("frame of %d bytes", size)
	}
	body := make([]byte, size)
	if _, err := io.ReadFull(os.Stdin, body); err != nil {
		fail("frame body: %v", err)
	}
	var got batch
	if err := gob.NewDecoder(bytes.NewReader(body)).Decode(&got); err != nil {
		fail("frame decode: %v", err)
	}
	if diffs := compare("frame", reflect.ValueOf(bootstrapCase()[0]), reflect.ValueOf(got)); len(diffs) > 0 {
		fail("%v", diffs)
	}
}

var timeType = reflect.TypeOf(time.Time{})

// compare reports every difference between want and got; times are equal when they are the
// same instant in the same zone offset (and both UTC or both not).
func compare(path string, want, got reflect.Value) []string {
	if want.Type() == timeType {
		w, g := want.Interface().(time.Time), got.Interface().(time.Time)
		_, wo := w.Zone()
		_, gOff := g.Zone()
		if !w.Equal(g) || wo != gOff || (w.Location() == time.UTC) != (g.Location() == time.UTC) {
			return []string{fmt.Sprintf("%s: want %v, got %v", path, w, g)}
		}
		return nil
	}
	switch want.Kind() {
	case reflect.Pointer, reflect.Interface:
		if want.IsNil() || got.IsNil() {
			if want.IsNil() != got.IsNil() {
				return []string{fmt.Sprintf("%s: want %v, got %v", path, describe(want), describe(got))}
			}
			return nil
		}
		return compare(path, want.Elem(), got.Elem())
	case reflect.Struct:
		var diffs []string
		for i := 0; i < want.NumField(); i++ {
			diffs = append(diffs, compare(path+"."+want.Type().Field(i).Name, want.Field(i), got.Field(i))...)
		}
		return diffs
	case reflect.Slice:
		if want.Len() != got.Len() {
			return []string{fmt.Sprintf("%s: want %d elements, got %d", path, want.Len(), got.Len())}
		}
		var diffs []string
		for i := 0; i < want.Len(); i++ {
			diffs = append(diffs, compare(fmt.Sprintf("%s[%d]", path, i), want.Index(i), got.Index(i))...)
		}
		return diffs
	case reflect.Map:
		if want.Len() != got.Len() {
			return []string{fmt.Sprintf("%s: want %d entries, got %d", path, want.Len(), got.Len())}
		}
		var diffs []string
		keys := want.MapKeys()
		sort.Slice(keys, func(i, j int) bool { return fmt.Sprint(keys[i]) < fmt.Sprint(keys[j]) })
		for _, k := range keys {
			g := got.MapIndex(k)
			if !g.IsValid() {
				diffs = append(diffs, fmt.Sprintf("%s[%v]: missing", path, k))
				continue
			}
			diffs = append(diffs, compare(fmt.Sprintf("%s[%v]", path, k), want.MapIndex(k), g)...)
		}
		return diffs
	default:
		if !reflect.DeepEqual(want.Interface(), got.Interface()) {
			return []string{fmt.Sprintf("%s: want %#v, got %#v", path, want.Interface(), got.Interface())}
		}
		return nil
	}
}

func describe(v reflect.Value) string {
	if v.IsNil() {
		return "nil"
	}
	return fmt.Sprintf("%+v", v.Elem().Interface())
}

// --- records with fields the agent does not know -----------------------------------------------

type ExtItem struct{ N int }

type ExtNested struct {
	A     string
	When  time.Time
	Items []ExtItem
	Inner interface{}
}

type ExtLinksInfo struct {
	Extra1   string
	LinkID   string
	Secret   *ExtNested
	DestPort uint
	Ratio    float32
}

type ExtMessage struct {
	MsgType      string
	Unknown1     map[string][]int
	LinksInfo    *ExtLinksInfo
	Iface        interface{}
	Cplx         complex128
	HostInfo     *common.HostInfo
	Arr          [3]int
	When         time.Time
	DiscardLinks []string
	Ifaces       []interface{}
	Blob         []byte
}

func writeExtra(w io.Writer) {
	gob.Register(ExtNested{})
	gob.Register(ExtItem{})
	enc := gob.NewEncoder(w)
	first := []*ExtMessage{
		{MsgType: "LinksInfo", Unknown1: map[string][]int{"k": {1, 2}},
			LinksInfo: &ExtLinksInfo{Extra1: "x", LinkID: "00ff", DestPort: 80, Ratio: 0.5,
				Secret: &ExtNested{A: "s", When: ut(1700000000, 0), Items: []ExtItem{{1}, {2}}}},
			Iface: ExtNested{A: "n", When: ut(1700000001, 0), Items: []ExtItem{{3}}, Inner: ExtItem{N: 5}},
			Cplx:  1 + 2i, HostInfo: &common.HostInfo{Hostname: "h"}, Arr: [3]int{1, 2, 3},
			When: ut(1700000002, 0), DiscardLinks: []string{"a"},
			Ifaces: []interface{}{ExtNested{A: "m", Inner: "deep"}, nil, "s", 42},
			Blob:   []byte{0, 1, 2}},
		{MsgType: "HostInfo", Iface: ExtNested{A: "again"},
			HostInfo: &common.HostInfo{Hostname: "h3", IPs: []string{"1.2.3.4"}}},
	}
	second := []*ExtMessage{{MsgType: "KeepAlive", Iface: "str"}}
	for _, b := range [][]*ExtMessage{first, second} {
		if err := enc.Encode(b); err != nil {
			fail("encode extra: %v", err)
		}
	}
}

// --- speed of Go's own codec on the link's busiest batch ---------------------------------------

func linksBatch() batch {
	b := make(batch, 1000)
	for i := range b {
		b[i] = &common.TollgateMessage{MsgType: "LinksInfo", LinksInfo: &common.LinksInfo{
			LinkID: fmt.Sprintf("%016x", i), SrcID: "3f2a9c1d0b7e", SrcName: "frontend-7d9f",
			SrcSvcName: "frontend", SrcIP: "10.1.2.3", DestID: "9c8b7a6f5e4d", DestName: "orders-db-0",
			DestSvcName: "orders-db", DestIP: "10.1.9.8", DestPort: 5432, L7Protocol: "TLS",
			Type: "CONNECT", InsertTime: ut(1700000000+int64(i), 123456789), Hostname: "node-12",
			Tgid: int32(4000 + i)}}
	}
	return b
}

func bench(n int) {
	b := linksBatch()
	// Encoding goes to a buffer that is emptied after each batch, as a connection write
	// would take it; the stream to decode is made beforehand.
	var sink bytes.Buffer
	enc := gob.NewEncoder(&sink)
	start := time.Now()
	for i := 0; i < n; i++ {
		if err := enc.Encode(b); err != nil {
			fail("bench encode: %v", err)
		}
		sink.Reset()
	}
	encSecs := time.Since(start).Seconds()
	var stream bytes.Buffer
	streamEnc := gob.NewEncoder(&stream)
	for i := 0; i < n; i++ {
		if err := streamEnc.Encode(b); err != nil {
			fail("bench encode: %v", err)
		}
	}
	dec := gob.NewDecoder(bytes.NewReader(stream.Bytes()))
	start = time.Now()
	for i := 0; i < n; i++ {
		var got batch
		if err := dec.Decode(&got); err != nil {
			fail("bench decode: %v", err)
		}
	}
	decSecs := time.Since(start).Seconds()
	msgs := float64(n * len(b))
	fmt.Printf("go_encode_msgs_per_sec %.0f\n", msgs/encSecs)
	fmt.Printf("go_decode_msgs_per_sec %.0f\n", msgs/decSecs)
}
