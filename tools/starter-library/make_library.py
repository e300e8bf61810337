#!/usr/bin/env python3
"""Turns apps.table into the starter feature library.

    make_library.py [--table apps.table] [--out DIR]

writes DIR/pattern.txt (the plain library in the daemon's grammar) and
DIR/pattern.ld (the load list of its ids); DIR defaults to this folder,
where both are committed.  Every host name of an application becomes three
patterns: the HTTP Host header (class http_request), the TLS server name
(class ssl_request) and the DNS query name (class dns).  Patterns of longer
names come first, so that a name below another application's domain
(mail.google.com below google.com) is decided by its own application
whichever order the engine tries them in.
"""
import argparse
import os
import re
import sys

ID_FIRST, ID_LAST = 2200, 2599

# English names of the built-in service groups and their numbers.
GROUPS = {
    'Common': 1, 'HTTP': 2, 'FTP': 22, 'Video Site Browse': 21, 'Web Video': 3,
    'P2P': 4, 'Streaming': 5, 'Gaming': 6, 'Instant Messenger': 7,
    'Stock Quotes': 8, 'Stock Trading': 23, 'E-Banking': 9, 'VoIP': 10,
    'Others': 11, 'File Upload': 18, 'Popular APP': 15, 'WebMail': 16,
    'Update': 17, 'Remote Control': 19, 'Database': 20, 'Port Base': 12,
    'Signature Base': 13, 'NewsMessage': 14, 'SocialChat': 24, 'ShopCheck': 25,
    'MapNavi': 26, 'AudioVideo': 27, 'MobileGame': 28, 'MobileTravel': 29,
    'MobileAppOther': 30,
}

NAME_MAX = 31   # bytes the engine and the map files keep of a name
HOST_MAX = 63   # characters the engine keeps of a header string
LABEL = re.compile(r'^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$')


class TableError(Exception):
    pass


def check_name(text, what, lineno):
    if not text or len(text.encode('utf-8')) > NAME_MAX:
        raise TableError('line %d: %s "%s" must be 1..%d bytes' % (lineno, what, text, NAME_MAX))
    # A comma or a line break would end the value early in the parser.
    if any(c in text for c in ',\r\n\t'):
        raise TableError('line %d: %s "%s" holds a comma or a control character'
                         % (lineno, what, text))


def check_host(host, lineno):
    labels = host.split('.')
    if len(host) > HOST_MAX or len(labels) < 2 or not all(LABEL.match(l) for l in labels):
        raise TableError('line %d: "%s" is not a lower-case domain name of at most %d characters'
                         % (lineno, host, HOST_MAX))


def read_table(path):
    apps, seen_ids, seen_hosts = [], {}, {}
    with open(path, encoding='utf-8') as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith('#'):
                continue
            fields = [x.strip() for x in line.split('|')]
            if len(fields) != 6:
                raise TableError('line %d: want 6 fields separated by "|", got %d'
                                 % (lineno, len(fields)))
            app_id, group, name, chn, tw, hosts = fields
            if not app_id.isdigit() or not ID_FIRST <= int(app_id) <= ID_LAST:
                raise TableError('line %d: id %s outside %d..%d' % (lineno, app_id, ID_FIRST, ID_LAST))
            app_id = int(app_id)
            if app_id in seen_ids:
                raise TableError('line %d: id %d already used on line %d'
                                 % (lineno, app_id, seen_ids[app_id]))
            seen_ids[app_id] = lineno
            if group not in GROUPS:
                raise TableError('line %d: unknown service group "%s"' % (lineno, group))
            chn = name if chn == '-' else chn
            tw = name if tw == '-' else tw
            for text, what in ((name, 'name'), (chn, 'simplified Chinese name'),
                               (tw, 'traditional Chinese name')):
                check_name(text, what, lineno)
            host_list = hosts.split()
            if not host_list:
                raise TableError('line %d: no host name' % lineno)
            for h in host_list:
                check_host(h, lineno)
                if h in seen_hosts:
                    raise TableError('line %d: host %s already listed on line %d'
                                     % (lineno, h, seen_hosts[h]))
                seen_hosts[h] = lineno
            apps.append(dict(id=app_id, group=GROUPS[group], name=name, chn=chn, tw=tw,
                             hosts=host_list))
    if not apps:
        raise TableError('%s: no application' % path)
    return apps


# (class, keyword) of the three patterns every host name gets.
FORMS = (('http_request', 'host'), ('ssl_request', 'host'), ('dns', 'dnsreq'))


def library_text(apps):
    patterns = [(app, host) for app in apps for host in app['hosts']]
    # More labels first; ties keep the table order.
    patterns.sort(key=lambda p: -p[1].count('.'))
    out = ['# Starter feature library, written by make_library.py from apps.table;',
           '# edit the table, not this file.', '']
    for app, host in patterns:
        for cls, key in FORMS:
            out += ['begin',
                    'name=' + app['name'],
                    'chn_name=' + app['chn'],
                    'tw_name=' + app['tw'],
                    'mark=%d' % app['id'],
                    'group_id=%d' % app['group'],
                    'class=' + cls,
                    '%s=%s' % (key, host),
                    'end',
                    '']
    return '\n'.join(out)


def load_list_text():
    return ('# Application ids of the starter library (apps.table).\n'
            '%d-%d\n' % (ID_FIRST, ID_LAST))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--table', default=os.path.join(here, 'apps.table'))
    ap.add_argument('--out', default=here)
    args = ap.parse_args()
    try:
        apps = read_table(args.table)
    except (TableError, OSError) as e:
        print('make_library: %s' % e, file=sys.stderr)
        return 1
    with open(os.path.join(args.out, 'pattern.txt'), 'w', encoding='utf-8') as f:
        f.write(library_text(apps))
    with open(os.path.join(args.out, 'pattern.ld'), 'w', encoding='utf-8') as f:
        f.write(load_list_text())
    print('%d applications, %d host names' % (len(apps), sum(len(a['hosts']) for a in apps)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
