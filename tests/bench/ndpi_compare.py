#!/usr/bin/env python3
"""Side by side with nDPI: appclass-scan with the starter library against
Debian's ndpiReader (libndpi-bin 4.2, a peer to compare with; never linked
into or shipped with the product) on the same recorded client captures.

    ndpi_compare.py --scanner PATH [--capture PCAP] [--copies N,M] [--work DIR]

Prints, in one run:
  - per flow: the host name the client asked for, the application the
    recording expects, ours and nDPI's, and whether they agree;
  - agreement counts and the flows only one side identifies;
  - the goals: every flow nDPI names by host name we name too (the same
    application), no identification of unknown hosts or look-alike names
    by us (nDPI's mistakes there are listed);
  - packets per second of both tools on one core over the capture
    replicated N times with fresh addresses per copy, and their ratio, for
    each N given (ndpiReader slows down as its flow table grows, so the
    goal is judged on the smallest ratio).
Exit status 1 when a goal is not met.  Installs libndpi-bin with apt-get
when ndpiReader is missing (as root).
"""
import argparse
import csv
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '..', '..'))
FIXTURES = os.path.join(ROOT, 'tests', 'fixtures', 'scanner')

# Our application name -> nDPI 4.2's name for it, where they differ.
NDPI_NAME = {
    'Netflix': 'NetFlix', 'Skype': 'Skype_Teams', 'GitHub': 'Github',
    'Microsoft Teams': 'Teams', 'OneDrive': 'MS_OneDrive', 'iCloud': 'AppleiCloud',
    'Disney+': 'DisneyPlus', 'PlayStation Network': 'Playstation', 'Xbox Live': 'Xbox',
    'Weibo': 'Sina(Weibo)', 'Gmail': 'GMail', 'Google Drive': 'GoogleDrive',
    'Microsoft 365': 'Microsoft365',
}
# nDPI's names of the carrier protocols themselves: no application.
NDPI_CARRIERS = {'TLS', 'HTTP', 'DNS', 'Unknown', 'QUIC', 'HTTP_Proxy'}


def ensure_ndpi():
    if shutil.which('ndpiReader'):
        return
    if os.geteuid() != 0:
        sys.exit('ndpi_compare: ndpiReader missing; install libndpi-bin (as root)')
    for _ in range(30):
        r = subprocess.run(['apt-get', 'install', '-y', '-q', 'libndpi-bin'],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode == 0:
            return
        time.sleep(10)  # another apt-get holds the lock
    sys.exit('ndpi_compare: apt-get install libndpi-bin failed: ' + r.stderr.decode())


def flow_key(proto, a, ap, b, bp):
    ends = sorted([(a, int(ap)), (b, int(bp))])
    return (int(proto),) + tuple(ends)


def ndpi_app(label):
    """'TLS.YouTube' -> 'YouTube'; carriers alone -> None."""
    parts = label.split('.', 1)
    app = parts[1] if len(parts) == 2 else parts[0]
    return None if app in NDPI_CARRIERS else app


def run_ours(scanner, pcap):
    out = subprocess.run([scanner, '--json', '--no-progress', pcap], check=True,
                         stdout=subprocess.PIPE).stdout
    return json.loads(out)


def run_ndpi(pcap, csv_path):
    subprocess.run(['ndpiReader', '-i', pcap, '-d', '-q', '-C', csv_path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    flows = {}
    with open(csv_path, newline='') as f:
        rows = csv.reader(f)
        head = next(rows)
        col = {name.lstrip('#'): i for i, name in enumerate(head)}
        for r in rows:
            key = flow_key(r[col['protocol']], r[col['src_ip']], r[col['src_port']],
                           r[col['dst_ip']], r[col['dst_port']])
            flows[key] = r[col['ndpi_proto']]
    return flows


def compare(scanner, pcap, manifest, work):
    ours = run_ours(scanner, pcap)
    ndpi = run_ndpi(pcap, os.path.join(work, 'ndpi.csv'))
    expected = [l.split() for l in open(manifest) if l.strip() and not l.startswith('#')]
    if len(expected) != len(ours['flows']):
        sys.exit('ndpi_compare: %d flows in the capture, %d in %s'
                 % (len(ours['flows']), len(expected), manifest))
    proto_num = {'TCP': 6, 'UDP': 17}
    rows, tally = [], {}
    missed, ours_false, ndpi_false, differ = [], [], [], []
    for i, (f, (form, host, want)) in enumerate(zip(ours['flows'], expected), 1):
        key = flow_key(proto_num[f['protocol']], f['client']['address'], f['client']['port'],
                       f['server']['address'], f['server']['port'])
        label = ndpi.get(key, 'missing')
        theirs = ndpi_app(label)
        mine = f['application']
        if mine and theirs:
            verdict = 'agree' if NDPI_NAME.get(mine, mine) == theirs else 'differ'
        elif mine:
            verdict = 'only ours'
        elif theirs:
            verdict = 'only nDPI'
        else:
            verdict = 'both none'
        tally[verdict] = tally.get(verdict, 0) + 1
        unknown_host = want == '-'
        if theirs and not unknown_host and not mine:
            missed.append((i, host, form, label))
        if verdict == 'differ':
            differ.append((i, host, form, mine, label))
        if unknown_host and mine:
            ours_false.append((i, host, form, mine))
        if unknown_host and theirs:
            ndpi_false.append((i, host, form, label))
        rows.append([str(i), form, host, 'unknown' if unknown_host else want, mine or '-',
                     label, verdict])

    widths = [max(len(r[c]) for r in rows + [HEAD]) for c in range(len(HEAD))]
    for r in [HEAD] + rows:
        print('  '.join(x.ljust(w) for x, w in zip(r, widths)).rstrip())
    print()
    total = len(rows)
    for k in ('agree', 'differ', 'only ours', 'only nDPI', 'both none'):
        print('%-10s %4d of %d flows' % (k, tally.get(k, 0), total))
    print()
    for title, items in (('Flows only nDPI names (we miss an application nDPI knows)', missed),
                         ('Flows where the two name different applications', differ),
                         ('Unknown or look-alike hosts we name', ours_false),
                         ('Unknown or look-alike hosts nDPI names', ndpi_false)):
        print('%s: %d' % (title, len(items)))
        for it in items:
            print('   #%s %s' % (it[0], ' '.join(str(x) for x in it[1:])))
    return not missed and not ours_false and not differ


HEAD = ['#', 'client form', 'host asked for', 'expected', 'appclass-scan', 'nDPI', 'result']


# --- throughput ---------------------------------------------------------
def amplify(src, dst, copies):
    """The capture copies times over, copy k with client 10.k.x.1 and server
    10.k.x.2 (IPv4 over Ethernet, as the loopback recordings are)."""
    with open(src, 'rb') as f:
        data = f.read()
    magic = struct.unpack('<I', data[:4])[0]
    if magic not in (0xa1b2c3d4, 0xa1b23c4d):
        sys.exit('ndpi_compare: %s: want a little-endian pcap file' % src)
    linktype = struct.unpack('<I', data[20:24])[0]
    if linktype != 1:
        sys.exit('ndpi_compare: %s: want Ethernet frames' % src)
    records, off = [], 24
    while off + 16 <= len(data):
        sec, usec, caplen, wirelen = struct.unpack('<IIII', data[off:off + 16])
        records.append((sec, usec, wirelen, bytearray(data[off + 16:off + 16 + caplen])))
        off += 16 + caplen
    server_ports = {80, 443, 53}
    packets = 0
    with open(dst, 'wb') as out:
        out.write(data[:24])
        base = records[0][0]
        span = records[-1][0] - base + 1
        for k in range(copies):
            cli = bytes([10, (k >> 8) & 0xFF, k & 0xFF, 1])
            srv = bytes([10, (k >> 8) & 0xFF, k & 0xFF, 2])
            for sec, usec, wirelen, frame in records:
                if len(frame) >= 34 and frame[12:14] == b'\x08\x00':
                    ihl = (frame[14] & 0x0F) * 4
                    sport = struct.unpack('>H', frame[14 + ihl:16 + ihl])[0]
                    frame[26:30], frame[30:34] = (srv, cli) if sport in server_ports else (cli, srv)
                out.write(struct.pack('<IIII', sec + k * span, usec, len(frame), wirelen))
                out.write(frame)
                packets += 1
    return packets


def cpu_seconds(argv, runs):
    """Best user+system CPU time of argv over runs, on one core."""
    pin = ['taskset', '-c', '0'] if shutil.which('taskset') else []
    best = None
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(pin + argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        best = t if best is None else min(best, t)
    return best


def throughput(scanner, pcap, copies, work, runs):
    big = os.path.join(work, 'amplified.pcap')
    packets = amplify(pcap, big, copies)
    ours = cpu_seconds([scanner, '--json', '--no-progress', big], runs)
    theirs = cpu_seconds(['ndpiReader', '-i', big, '-d', '-q'], runs)
    os.remove(big)
    print('%d packets (%s, %d copies), best CPU time of %d runs on one core:'
          % (packets, os.path.basename(pcap), copies, runs))
    print('  appclass-scan  %7.3f s  %10.0f packets/s' % (ours, packets / ours))
    print('  ndpiReader     %7.3f s  %10.0f packets/s' % (theirs, packets / theirs))
    ratio = (packets / ours) / (packets / theirs)
    print('  ratio appclass-scan / ndpiReader: %.2f (goal: at least 3)' % ratio)
    return ratio


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--scanner', required=True)
    ap.add_argument('--capture', default=os.path.join(FIXTURES, 'compare.pcap'))
    ap.add_argument('--flows', help='manifest of the capture (default: CAPTURE with .flows)')
    ap.add_argument('--copies', default='50,200', help='comma-separated replication counts')
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--work', default=os.path.join(ROOT, 'build-bench', 'ndpi-compare'))
    args = ap.parse_args()
    manifest = args.flows or os.path.splitext(args.capture)[0] + '.flows'
    os.makedirs(args.work, exist_ok=True)
    ensure_ndpi()
    version = subprocess.run(['ndpiReader', '-h'], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT).stdout.decode().split('\n')
    print('== flows of %s: appclass-scan (starter library) and %s'
          % (os.path.relpath(args.capture, ROOT),
             next((l.strip() for l in version if 'nDPI' in l), 'ndpiReader')))
    ok = compare(args.scanner, args.capture, manifest, args.work)
    print()
    print('== packets per second')
    ratio = min(throughput(args.scanner, args.capture, int(n), args.work, args.runs)
                for n in args.copies.split(','))
    print()
    goals = [('every flow nDPI names, we name the same', ok),
             ('at least 3x the packets per second of ndpiReader', ratio >= 3)]
    for text, met in goals:
        print('goal %-50s %s' % (text + ':', 'met' if met else 'NOT MET'))
    return 0 if all(m for _, m in goals) else 1


if __name__ == '__main__':
    sys.exit(main())
