package main

import (
	"encoding/json"
	"io"

	"gobpeer/common"
)

// writeJSON writes, one per line, Go's JSON of records the agent also writes as JSON for the
// controller; tests/peers/gob_interop_test.cpp builds the same values.
func writeJSON(out io.Writer) {
	records := []any{
		// Lists and maps never filled: nil.
		&common.ContainerEventsInfo{ContainerID: "c1", Action: "IPTABLE", Timestamp: ut(1700000000, 5)},
		&common.ContainerEventsInfo{
			ContainerID:  "c2",
			HostIPs:      []string{"10.0.0.1"},
			Labels:       map[string]string{"b": "2", "a": "1"},
			ContainerIPs: []string{"10.0.0.2", "10.0.0.3"},
			PortMap:      map[string][]common.PortBindingInfo{"80/tcp": {{HostIP: "0.0.0.0", HostPort: "8080"}}},
		},
		&common.AccessTierBackendConnStatus{SiteName: "s1"},
		// A list made empty, which the agent's records cannot tell from one never filled.
		&common.AccessTierBackendConnStatus{SiteName: "s1", TollgateBackendStatus: []common.TollgateBackendConnStatus{}},
	}
	for _, r := range records {
		b, err := json.Marshal(r)
		if err != nil {
			fail("json: %v", err)
		}
		out.Write(append(b, '\n'))
	}
}
