package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/pem"
	"errors"
	"fmt"
	"math/big"
	"os"
	"path/filepath"
	"time"
)

// The test CA, Stavik's server certificate and the agent's first certificate.
type authority struct {
	cert    *x509.Certificate
	key     *ecdsa.PrivateKey
	certPEM []byte
}

func newSerial() *big.Int {
	n, _ := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 62))
	return n
}

func pemBlock(kind string, der []byte) []byte {
	return pem.EncodeToMemory(&pem.Block{Type: kind, Bytes: der})
}

func ecKeyPEM(k *ecdsa.PrivateKey) []byte {
	der, err := x509.MarshalECPrivateKey(k)
	if err != nil {
		panic(err)
	}
	return pemBlock("EC PRIVATE KEY", der)
}

// loadOrCreateCA keeps the CA in stateDir so that several runs (and the agent's files) agree.
func loadOrCreateCA(stateDir string) (*authority, error) {
	certPath := filepath.Join(stateDir, "ca.crt")
	keyPath := filepath.Join(stateDir, "ca.key")
	if certPEM, err := os.ReadFile(certPath); err == nil {
		keyPEM, err := os.ReadFile(keyPath)
		if err != nil {
			return nil, err
		}
		cb, _ := pem.Decode(certPEM)
		kb, _ := pem.Decode(keyPEM)
		if cb == nil || kb == nil {
			return nil, errors.New("bad CA files")
		}
		cert, err := x509.ParseCertificate(cb.Bytes)
		if err != nil {
			return nil, err
		}
		key, err := x509.ParseECPrivateKey(kb.Bytes)
		if err != nil {
			return nil, err
		}
		return &authority{cert: cert, key: key, certPEM: certPEM}, nil
	}
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, err
	}
	tmpl := &x509.Certificate{
		SerialNumber:          newSerial(),
		Subject:               pkix.Name{CommonName: "Stavik Test CA", Organization: []string{"Orwick Test"}},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(10 * 365 * 24 * time.Hour),
		KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageDigitalSignature,
		BasicConstraintsValid: true,
		IsCA:                  true,
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return nil, err
	}
	cert, _ := x509.ParseCertificate(der)
	if err := os.MkdirAll(stateDir, 0o700); err != nil {
		return nil, err
	}
	certPEM := pemBlock("CERTIFICATE", der)
	if err := os.WriteFile(certPath, certPEM, 0o600); err != nil {
		return nil, err
	}
	if err := os.WriteFile(keyPath, ecKeyPEM(key), 0o600); err != nil {
		return nil, err
	}
	return &authority{cert: cert, key: key, certPEM: certPEM}, nil
}

// issue signs pub for the given names; client marks a client-authentication certificate.
func (a *authority) issue(subject pkix.Name, dns []string, pub any, valid time.Duration, client bool) ([]byte, error) {
	return a.issueAged(subject, dns, pub, valid, 0, client)
}

// issueAged backdates the certificate by age: NotBefore is age ago, NotAfter valid from now.
func (a *authority) issueAged(subject pkix.Name, dns []string, pub any, valid, age time.Duration, client bool) ([]byte, error) {
	usage := x509.ExtKeyUsageServerAuth
	if client {
		usage = x509.ExtKeyUsageClientAuth
	}
	return a.issueFor(subject, dns, pub, valid, age, []x509.ExtKeyUsage{usage})
}

func (a *authority) issueFor(subject pkix.Name, dns []string, pub any, valid, age time.Duration, usages []x509.ExtKeyUsage) ([]byte, error) {
	now := time.Now()
	tmpl := &x509.Certificate{
		SerialNumber: newSerial(),
		Subject:      subject,
		DNSNames:     dns,
		NotBefore:    now.Add(-time.Minute - age),
		NotAfter:     now.Add(valid),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  usages,
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, a.cert, pub, a.key)
	if err != nil {
		return nil, err
	}
	return pemBlock("CERTIFICATE", der), nil
}

// serverPair is Stavik's own certificate, valid for the name the agent always verifies.
func (a *authority) serverPair(name string) (certPEM, keyPEM []byte, err error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, nil, err
	}
	certPEM, err = a.issue(pkix.Name{CommonName: name}, []string{name}, &key.PublicKey, 365*24*time.Hour, false)
	return certPEM, ecKeyPEM(key), err
}

// writeAgentFiles lays out the agent's install directory: cacert.crt, tollgate.crt and
// tollgate.key, the certificate valid for `valid` from now.
func (a *authority) writeAgentFiles(dir string, valid, age time.Duration) error {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return err
	}
	certPEM, err := a.issueAged(pkix.Name{CommonName: "Orwick Tollgate"}, nil, &key.PublicKey, valid, age, true)
	if err != nil {
		return err
	}
	if err := os.MkdirAll(dir, 0o700); err != nil {
		return err
	}
	for name, data := range map[string][]byte{
		"cacert.crt":   a.certPEM,
		"tollgate.crt": certPEM,
		"tollgate.key": ecKeyPEM(key),
	} {
		if err := os.WriteFile(filepath.Join(dir, name), data, 0o600); err != nil {
			return err
		}
	}
	return nil
}

// signRequest answers a renewal: the request must be a well-formed, self-signed CSR.
func (a *authority) signRequest(reqPEM string, valid time.Duration) ([]byte, error) {
	return a.signRequestFor(reqPEM, valid, []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth})
}

// signProxyRequest answers a request of the agent's proxy: the same certificate may serve a
// container as TLS client and the proxy as TLS server of the container's service.
func (a *authority) signProxyRequest(reqPEM string, valid time.Duration) ([]byte, error) {
	return a.signRequestFor(reqPEM, valid,
		[]x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth, x509.ExtKeyUsageClientAuth})
}

func (a *authority) signRequestFor(reqPEM string, valid time.Duration, usages []x509.ExtKeyUsage) ([]byte, error) {
	b, _ := pem.Decode([]byte(reqPEM))
	if b == nil || b.Type != "CERTIFICATE REQUEST" {
		return nil, fmt.Errorf("no CERTIFICATE REQUEST block in %q", reqPEM)
	}
	csr, err := x509.ParseCertificateRequest(b.Bytes)
	if err != nil {
		return nil, err
	}
	if err := csr.CheckSignature(); err != nil {
		return nil, err
	}
	return a.issueFor(csr.Subject, csr.DNSNames, csr.PublicKey, valid, 0, usages)
}
