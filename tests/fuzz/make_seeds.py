#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target from the project's fixtures.

Seeds carry the selector byte each target reads first.  Run from anywhere;
the seeds land in tests/fuzz/corpus/<target>/seed-*.  Inputs found by fuzzing that
once failed are kept beside them as regress-* files and never rewritten.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)


def fixture(*parts):
    with open(os.path.join(TESTS, "fixtures", *parts), 'rb') as f:
        return f.read()


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'seed-' + name), 'wb') as f:
        f.write(data)


def blocks(text, count):
    """The first count blocks of a library text (begin..end)."""
    out, n = [], 0
    for line in text.splitlines(keepends=True):
        out.append(line)
        if line.strip() == b'end':
            n += 1
            if n == count:
                break
    return b''.join(out)


def pcap_records(data):
    """(header, frame) pairs of a little- or big-endian classic pcap."""
    magic = data[:4]
    end = '<' if magic in (b'\xd4\xc3\xb2\xa1', b'\x4d\x3c\xb2\xa1') else '>'
    off, out = 24, []
    while off + 16 <= len(data):
        _, _, incl, _ = struct.unpack(end + 'IIII', data[off:off + 16])
        out.append(data[off + 16:off + 16 + incl])
        off += 16 + incl
    return out


def pcap(frames, link_type):
    """A little-endian classic pcap of the frames."""
    out = struct.pack('<IHHiIII', 0xA1B2C3D4, 2, 4, 0, 0, 65535, link_type)
    for i, f in enumerate(frames):
        out += struct.pack('<IIII', 1700000000 + i, 0, len(f), len(f)) + f
    return out


def pcapng(frames, link_type):
    """A little-endian pcapng of the frames: section, interface, packets."""
    out = struct.pack('<IIIHHqI', 0x0A0D0D0A, 28, 0x1A2B3C4D, 1, 0, -1, 28)
    out += struct.pack('<IIHHII', 1, 20, link_type, 0, 0, 20)
    for i, f in enumerate(frames):
        body = f + b'\x00' * (-len(f) % 4)
        n = 32 + len(body)
        out += struct.pack('<IIIIIII', 6, n, 0, 0, i, len(f), len(f)) + body + struct.pack('<I', n)
    return out


def main():
    library = fixture('library', 'pattern.txt')
    custom = fixture('library', 'pattern_custom.pat')
    small = blocks(library, 6)
    rich = fixture('container', 'sample_library.txt')
    edge = (b'begin\nname=Edge\nmark=7\nproto=17\nip=10.0.0.0/8\nsip=1.2.3.4-1.2.3.9\n'
            b'sport=1-65535\ndport=53-53\nlen=1-1400\nlenseq1=60:80,120:1500\nlenseq2=10,20,0\n'
            b'zeroposition=3,5,0\nzeronum=2-9\ncontentlength=1-2\n'
            b'str_pattern=^\\x16\\x03\\x01\nstr_pattern=abc\npos_pattern=4:\\x00\\x01\npos_pattern=$:end\n'
            b'url=^/index\nhost=example.test\ndnsreq=example\nuseragent=curl\ncookie=a=b\n'
            b'referer=x\nrange=bytes\ncontenttype=text\nserver=nginx\ntype=GET\n'
            b'method=GET\nclass=http_request\nnouse=0\npri=1\nend\n')

    # Library text: even selector = custom file, odd = main container.
    for sel, form in ((0, 'custom'), (1, 'main')):
        write('fuzz_pattern_file', form + '-sample', bytes([sel]) + small)
        write('fuzz_pattern_file', form + '-custom', bytes([sel]) + custom)
        write('fuzz_pattern_file', form + '-rich', bytes([sel]) + rich)
        write('fuzz_pattern_file', form + '-edge', bytes([sel]) + edge)

    # Load list: the sample and the edge forms.
    write('fuzz_load_list', 'sample', fixture('library', 'pattern.ld'))
    write('fuzz_load_list', 'edges', b'0\n4294967295\n5-3\n10-20\n21-30\n# note\n\n7\n1-1\n')

    # Container forms: 0 raw, 1 digest over raw ciphertext, 2 sealed zlib
    # stream, 3 plain text.
    import zlib
    write('fuzz_container', 'raw-short', b'\x00' + b'0' * 64)
    write('fuzz_container', 'noise', b'\x01' + bytes(range(64)))
    write('fuzz_container', 'zlib', b'\x02' + zlib.compress(small, 9))
    write('fuzz_container', 'plain', b'\x03' + small)
    write('fuzz_container', 'plain-longline', b'\x03' + b'a' * 300 + b'\nb\n')

    # Signature files: built-in key (0), own key (1), own key with the real
    # digest of the archive (3).
    write('fuzz_signature', 'hex288', b'\x00' + b'0123456789abcdef' * 18 + b'\n@@\narchive')
    write('fuzz_signature', 'signed', b'\x01' + b'0' * 32 + b'1.2.3.4\n@@\narchive bytes')
    write('fuzz_signature', 'signed-digest', b'\x03' + b'0' * 32 + b'1.2.3.4\n@@\narchive bytes')
    write('fuzz_signature', 'signed-older', b'\x03' + b'0' * 32 + b'0.9.9.9\n@@\narchive')

    # Update settings: the settings line, the version line.
    conf = (b'{"remote_host":"updates.example.test","remote_port":"8080","http_mode":"1",'
            b'"proxy_ip":"192.0.2.8","proxy_port":"3128","proxy_usr":"u","proxy_pwd":"p",'
            b'"auto_upgrade":"1"}\n')
    write('fuzz_update_settings', 'full', conf + b'\n@@\nFEATURE-1.0.0.3,2024\n')
    write('fuzz_update_settings', 'empty-values', b'"remote_host":""\n@@\n-,\n')

    # Replay: frames (0), capture files (1), engine reports (2).
    for name in ('frame_cases.pcap', 'loopback_http.pcap'):
        cap = fixture('captures', name)
        write('fuzz_replay', 'capture-' + name.split('.')[0], b'\x01' + cap)
        for i, frame in enumerate(pcap_records(cap)[:6]):
            write('fuzz_replay', 'frame-%s-%d' % (name.split('.')[0], i), b'\x00' + frame)
        # the engine reads the same packets from their IP header on
        for i, frame in enumerate(pcap_records(cap)[:8]):
            if frame[12:14] in (b'\x08\x00', b'\x86\xdd'):
                write('fuzz_engine_packet', 'ip-%s-%d' % (name.split('.')[0], i), frame[14:])
    report = struct.pack('<IHHII', 68, 7, 0, 1, 0) + b'\x00' * 16 + struct.pack(
        '<IIIIIIIII', 0xC0000201, 0xC6336405, 40000, 80, 6, 3, 120, 101, 0)
    write('fuzz_replay', 'report', b'\x02' + report)

    # appclass-scan: capture files as they are, as pcapng, in Linux cooked v2 frames.
    for name in ('http_get.pcap', 'tls13_sni.pcap', 'dns_a.pcap'):
        cap = fixture('webfence', name)
        base = name.split('.')[0]
        write('fuzz_capture_scan', base, cap)
        frames = pcap_records(cap)
        write('fuzz_capture_scan', base + '-pcapng', pcapng(frames, 1))
        cooked = [f[12:14] + b'\x00\x00\x00\x00\x00\x03\x00\x01\x00\x06' + f[6:12] + b'\x00\x00'
                  + f[14:] for f in frames]
        write('fuzz_capture_scan', base + '-sll2', pcap(cooked, 276))

    # appid: a set-mode rule holding id 5, a connection on id 5; a policy rule.
    rule = bytearray(264)
    rule[0] = 1 << 4
    rule[256:264] = struct.pack('<ii', 9, 0)
    write('fuzz_appid', 'set-match', bytes(rule) + struct.pack('<III', 5, 0, 0) + b'\x00')
    rule[256:264] = struct.pack('<ii', 9, 1)
    write('fuzz_appid', 'policy', bytes(rule) + struct.pack('<III', 5, 5, 9) + b'\x00')

    # sitecategory: requests from the webfence captures, linear and spread.
    for name, flags in (('http_get.pcap', 0x10), ('http_post.pcap', 0x00), ('tls12_sni.pcap', 0x12),
                        ('tls13_sni.pcap', 0x02), ('dns_a.pcap', 0x11), ('dns_a_edns.pcap', 0x21)):
        frames = pcap_records(fixture('webfence', name))
        for frame in frames:
            ip = frame[14:]
            proto = ip[9] if len(ip) > 9 else 0
            ihl = (ip[0] & 15) * 4 if ip else 0
            if proto == 6 and len(ip) > ihl + 20 and len(ip) > ihl + (ip[ihl + 12] >> 4) * 4:
                break
            if proto == 17:
                break
        base = name.split('.')[0]
        write('fuzz_sitecategory', base, bytes([flags, 5, 0, 0]) + ip)
        write('fuzz_sitecategory', base + '-frags', bytes([flags, 5, 21, 7]) + ip)
        write('fuzz_sitecategory', base + '-uncategorised', bytes([flags | 4, 0, 0, 0]) + ip)
        # site_name: the same request's payload for its parser
        if proto == 17:
            payload, parser = ip[ihl + 8:], 2
        else:
            payload, parser = ip[ihl + (ip[ihl + 12] >> 4) * 4:], 1 if 'tls' in name else 0
        write('fuzz_site_name', base, bytes([parser]) + payload)


# Offsets of the pattern message (include/dip_msg.h).
MSG_LEN = 4712
OFF = {'kind': 16, 'protocol': 24, 'len_start': 32, 'len_end': 36, 'max_pkts': 52,
       'ip_start': 60, 'ip_end': 64, 'sip_start': 68, 'sip_end': 72, 'sport_start': 76,
       'sport_end': 80, 'dport_start': 84, 'dport_end': 88, 'mark': 92,
       'content_length1': 104, 'content_length2': 108, 'pre_num': 128, 'pre_flag': 132,
       'pre_len': 148, 'pos_num': 164, 'pos_pos': 168, 'pos_len': 184, 'lenseq1_start': 200,
       'lenseq2_start': 240, 'lenseq1_end': 280, 'lenseq2_end': 320, 'zeroposition': 360,
       'lennum1': 400, 'lennum2': 404, 'zeronum': 408, 'config_zeronum1': 412,
       'config_zeronum2': 416, 'dir': 420, 'method': 436, 'pre_str': 472, 'pos_str': 984,
       'get_num': 1496, 'get_flag': 1540, 'get_len': 1716, 'get_str': 1892}


def pattern_msg(kind, mark, headers=(), strs=(), pos=(), **fields):
    """One pattern message with the parser's defaults for unset fields."""
    m = bytearray(MSG_LEN)
    struct.pack_into('<IHHII', m, 0, MSG_LEN, 0, 0, 1, 4321)

    def put(name, value, index=0):
        struct.pack_into('<i', m, OFF[name] + 4 * index, value)
    put('kind', kind)
    put('mark', mark)
    put('len_end', 65535)
    put('ip_end', -1)
    put('sip_end', -1)
    put('sport_end', 65535)
    put('dport_end', 65535)
    put('config_zeronum1', 10000)
    put('config_zeronum2', 10000)
    counts = {}
    for k, text in headers:
        i = counts.get(k, 0)
        counts[k] = i + 1
        slot = 4 * k + i
        m[OFF['get_str'] + 64 * slot:OFF['get_str'] + 64 * slot + len(text)] = text
        put('get_flag', 1 if text.startswith(b'^') else 0, slot)
        put('get_len', len(text), slot)
        put('get_num', i + 1, k)
    for i, (b, anchored) in enumerate(strs):
        m[OFF['pre_str'] + 128 * i:OFF['pre_str'] + 128 * i + len(b)] = b
        put('pre_flag', 1 if anchored else 0, i)
        put('pre_len', len(b), i)
        put('pre_num', i + 1)
    for i, (where, b) in enumerate(pos):
        m[OFF['pos_str'] + 128 * i:OFF['pos_str'] + 128 * i + len(b)] = b
        put('pos_pos', where, i)
        put('pos_len', len(b), i)
        put('pos_num', i + 1)
    for name, value in fields.items():
        if isinstance(value, (list, tuple)):
            for i, v in enumerate(value):
                put(name, v, i)
        else:
            put(name, value)
    return bytes(m)


def payloads(frames):
    """(meta, payload) of each non-empty TCP/UDP payload of IPv4 frames;
    meta as the matcher's fuzz target reads it."""
    out, first = [], None
    for frame in frames:
        ip = frame[14:]
        if len(ip) < 20 or ip[0] >> 4 != 4:
            continue
        ihl = (ip[0] & 15) * 4
        proto = ip[9]
        l4 = ip[ihl:]
        if proto == 6 and len(l4) >= 20:
            body = l4[(l4[12] >> 4) * 4:]
        elif proto == 17 and len(l4) >= 8:
            body = l4[8:]
        else:
            continue
        sport = struct.unpack('>H', l4[:2])[0]
        first = first or sport
        if body:
            out.append(((1 if proto == 17 else 0) | (2 if sport != first else 0), body))
    return out


def matcher_seeds():
    lib = [pattern_msg(1, 1, headers=[(1, b'example.com')]),
           pattern_msg(1, 2, headers=[(0, b'^/index'), (3, b'curl')], method=1),
           pattern_msg(3, 3, headers=[(8, b'nginx'), (6, b'^video/')], content_length1=1024),
           pattern_msg(5, 4, headers=[(10, b'^www.video.example.com')], protocol=17),
           pattern_msg(8, 5, headers=[(1, b'^www.'), (1, b'bank.example')]),
           pattern_msg(0, 6, strs=[(b'\x16\x03', True)], pos=[(5, b'\x01')], max_pkts=2),
           pattern_msg(0, 7, protocol=17, lennum1=2, lenseq1_start=[10, 10],
                       lenseq1_end=[100, 100], zeronum=2, zeroposition=[2, 3]),
           pattern_msg(0, 8, protocol=6, dport_start=80, dport_end=80),
           pattern_msg(7, 9, pos=[(-1, b'\r\n\r\n')], dir=2)]
    write('fuzz_dpi_compile', 'library', b'\x00' + b''.join(lib))
    write('fuzz_dpi_compile', 'limit', b'\x02' + b''.join(lib[:4]))
    write('fuzz_dpi_compile', 'cut', b'\x00' + lib[0] + lib[1][:100])
    bad = bytearray(lib[1])
    struct.pack_into('<i', bad, OFF['get_len'], 100)  # a cut header value
    write('fuzz_dpi_compile', 'bad-field', b'\x00' + bytes(bad) + lib[2])

    caps = [('webfence', 'http_get.pcap', 3 << 2), ('webfence', 'tls12_sni.pcap', 1 << 2),
            ('webfence', 'dns_a.pcap', 2 << 2), ('engine', 'tls13_split.pcap', 1 << 2),
            ('engine', 'http_agent.pcap', 3 << 2)]
    for folder, name, port in caps:
        pkts = payloads(pcap_records(fixture(folder, name)))
        body = b''.join(bytes([meta | port]) + struct.pack('<H', len(p)) + p
                        for meta, p in pkts[:6])
        write('fuzz_dpi_match', name.split('.')[0], b'\x00' + body)
        write('fuzz_dpi_match', name.split('.')[0] + '-custom-v6', b'\x03' + body)


def quic_varint(v):
    if v < 64:
        return bytes([v])
    if v < 16384:
        return struct.pack('>H', 0x4000 | v)
    return struct.pack('>I', 0x80000000 | v)


def crypto_frame(hello, a, b):
    return b'\x06' + quic_varint(a) + quic_varint(b - a) + hello[a:b]


def quic_seeds():
    """Records of the QUIC reader's target: flags, 2-byte length, bytes;
    flags bit 0 = plaintext frames the target protects itself."""
    def rec(flags, body):
        return bytes([flags]) + struct.pack('>H', len(body)) + body

    # the ClientHello of the real TLS client of the split capture
    pkts = payloads(pcap_records(fixture('engine', 'tls13_split.pcap')))
    record = b''.join(p for meta, p in pkts if meta == 0)
    hello = record[5:5 + struct.unpack('>H', record[3:5])[0]]
    n = len(hello)
    write('fuzz_quic', 'v1-whole', rec(1, crypto_frame(hello, 0, n)))
    write('fuzz_quic', 'v2-whole', rec(0x0b, crypto_frame(hello, 0, n)))
    write('fuzz_quic', 'v1-split-packets',
          rec(1, b'\x01' + crypto_frame(hello, 90, n)) +
          rec(0x19, b'\x02\x05\x00\x00\x00' + crypto_frame(hello, 0, 90)))
    write('fuzz_quic', 'v1-frames-backwards',
          rec(1, crypto_frame(hello, 150, n) + crypto_frame(hello, 40, 150) +
              b'\x03\x10\x00\x01\x01\x01\x01\x02\x03\x00' + crypto_frame(hello, 0, 40)))
    write('fuzz_quic', 'new-dcid', rec(1, crypto_frame(hello, 0, 70)) +
          rec(5, crypto_frame(hello, 70, n)))
    # datagrams of a real client as received (ngtcp2, before and after a Retry)
    for name in ('quic_v1', 'quic_retry'):
        pkts = payloads(pcap_records(fixture('engine', name + '.pcap')))
        write('fuzz_quic', 'capture-' + name,
              b''.join(rec(0, p) for meta, p in pkts if not meta & 2)[:8192])
    # raw datagrams: version negotiation, Retry, a 0-RTT packet, short header
    write('fuzz_quic', 'raw-headers',
          rec(0, bytes.fromhex('c00000000008000102030405060708000000010000000a')) +
          rec(0, bytes.fromhex('f0000000010800010203040506070800')) +
          rec(0, bytes.fromhex('e06b3343cf080001020304050607040000000040050000000000')) +
          rec(0, bytes.fromhex('4000010203040506070809')))


if __name__ == '__main__':
    main()
    matcher_seeds()
    quic_seeds()
