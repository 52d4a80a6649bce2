#!/usr/bin/python3
"""Makes a throw-away certificate authority and a server certificate for 127.0.0.1 and
localhost, signed by it, with the openssl command-line tool.

    make_certificates.py DIR

writes DIR/ca.pem, DIR/server.pem and DIR/server.key, and DIR/other-ca.pem: a second authority
that did not sign the server certificate (for checks that verification fails)."""
import os
import subprocess
import sys


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", os.path.join(d, name + ".key"), "-out", os.path.join(d, name + ".pem"), "-days", "2",
            "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    make_ca(d, "ca")
    make_ca(d, "other-ca")
    key, csr, cert = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.pem"))
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
            "-out", csr, "-subj", "/CN=127.0.0.1")
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", os.path.join(d, "ca.pem"), "-CAkey", os.path.join(d, "ca.key"),
            "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)


if __name__ == "__main__":
    main()
