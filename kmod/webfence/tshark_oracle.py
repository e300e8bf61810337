#!/usr/bin/env python3
"""Decodes a capture with tshark, as an oracle independent of our code.

    tshark_oracle.py CAPTURE [HTTP_PORT]

Prints one block per packet: "field=value" lines, then an empty line. IP
and TCP checksums are verified by tshark (status 1 = good, 0 = bad); with
HTTP_PORT, TCP on that port is decoded as HTTP.
"""
import subprocess
import sys

FIELDS = [
    "frame.number", "ip.version", "ip.hdr_len", "ip.dsfield", "ip.len",
    "ip.id", "ip.flags.df", "ip.flags.mf", "ip.frag_offset", "ip.ttl",
    "ip.proto", "ip.src", "ip.dst", "ip.checksum.status",
    "tcp.srcport", "tcp.dstport", "tcp.seq_raw", "tcp.ack_raw",
    "tcp.hdr_len", "tcp.flags", "tcp.window_size_value",
    "tcp.urgent_pointer", "tcp.checksum.status", "tcp.len",
    "http.response.code", "http.location", "http.content_length_header",
    "http.content_type", "http.file_data", "_ws.expert.message",
    "http.host", "http.referer", "tls.handshake.extensions_server_name",
    "dns.flags.response", "dns.count.add_rr", "dns.qry.name",
]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    cmd = ["tshark", "-n", "-r", sys.argv[1],
           "-o", "ip.check_checksum:TRUE",
           "-o", "tcp.check_checksum:TRUE",
           "-o", "tcp.relative_sequence_numbers:FALSE",
           "-T", "fields", "-E", "separator=\t", "-E", "occurrence=f"]
    if len(sys.argv) == 3:
        cmd += ["-d", "tcp.port==%d,http" % int(sys.argv[2])]
    for f in FIELDS:
        cmd += ["-e", f]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        values = line.split("\t")
        for name, value in zip(FIELDS, values):
            if value != "":
                print("%s=%s" % (name, value))
        print()


if __name__ == "__main__":
    main()
