#!/usr/bin/env python3
"""appclass-scan as a user runs it: options, outputs and exit statuses.

    APPCLASS_SCAN=path/to/appclass-scan scan_cli_test.py
"""
import json
import os
import shlex
import subprocess
import tempfile
import unittest

SCAN = os.environ['APPCLASS_SCAN']
RUNNER = shlex.split(os.environ.get('APPCLASS_SCAN_RUNNER', ''))
FIXTURES = os.environ['SCANNER_FIXTURES']
CAPTURE = os.path.join(FIXTURES, 'compare.pcap')

CUSTOM = """begin
name=Corp Intranet
chn_name=Corp Intranet
tw_name=Corp Intranet
mark=3001
group_id=11
pri=1
host=intranet.corp.test
end
"""
PLAIN = """begin
name=Only YouTube
chn_name=Only YouTube
tw_name=Only YouTube
mark=9
group_id=3
class=ssl_request
host=youtube.com
end
"""


def head_of_capture(n):
    with open(CAPTURE, 'rb') as f:
        return f.read(n)


def scan(*args):
    return subprocess.run([*RUNNER, SCAN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class Cli(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, content):
        path = os.path.join(self.dir.name, name)
        with open(path, 'w' if isinstance(content, str) else 'wb') as f:
            f.write(content)
        return path

    def test_text_report(self):
        r = scan('--no-progress', CAPTURE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, '')
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], 'Flows of ' + CAPTURE)
        head = lines[2].split()
        self.assertEqual(head[:4], ['#', 'proto', 'client', 'server'])
        first = lines[3].split()
        self.assertEqual(first[1], 'TCP')
        self.assertTrue(first[3].endswith(':80'))
        self.assertIn('YouTube', lines[3])
        self.assertIn('host (kind 1)', lines[3])
        for title in ('By application', 'By service group'):
            self.assertIn(title, lines)
        self.assertRegex(r.stdout, r'\n4954 packets \(\d+ bytes\), 336 flows, 306 identified;')
        self.assertRegex(r.stdout, r'library: \d+ applications, \d+ patterns entered, 0 skipped')

    def test_json_report(self):
        r = scan('--json', CAPTURE)
        self.assertEqual(r.returncode, 0, r.stderr)
        d = json.loads(r.stdout)
        self.assertEqual(len(d['flows']), 336)
        self.assertEqual(d['packets']['total'], 4954)
        f = d['flows'][1]
        self.assertEqual((f['protocol'], f['server']['port'], f['application'], f['group']),
                         ('TCP', 443, 'YouTube', 'Web Video'))
        self.assertEqual(f['decided_by'], {'kind': 8, 'field': 'sni', 'pattern': f['decided_by']['pattern']})
        self.assertEqual(sum(a['flows'] for a in d['applications']), 336)
        self.assertEqual(sum(g['flows'] for g in d['groups']), 336)
        unknown = [a for a in d['applications'] if a['app_id'] is None]
        self.assertEqual(unknown[0]['flows'], 30)

    def test_library_files_from_the_command_line(self):
        custom = self.write('custom.txt', CUSTOM)
        plain = self.write('plain.txt', PLAIN)
        # The starter load list does not allow the custom id; a list that does lets it in.
        d = json.loads(scan('--json', '--custom', custom, CAPTURE).stdout)
        self.assertNotIn('Corp Intranet', {f['application'] for f in d['flows']})
        wider = self.write('wider.ld', '2200-2599\n3001\n')
        d = json.loads(scan('--json', '--custom', custom, '--load-list', wider, CAPTURE).stdout)
        names = {f['application'] for f in d['flows']}
        self.assertIn('Corp Intranet', names)
        self.assertIn('Netflix', names)
        d = json.loads(scan('--json', '--library', plain, CAPTURE).stdout)
        self.assertEqual({f['application'] for f in d['flows']}, {'Only YouTube', None})
        self.assertEqual(d['library']['load_list'], None)
        ld = self.write('pattern.ld', '10-20\n')
        r = scan('--json', '--library', plain, '--load-list', ld, CAPTURE)
        self.assertEqual({f['application'] for f in json.loads(r.stdout)['flows']}, {None})
        self.assertIn('warning: no pattern was loaded', r.stderr)

    def test_errors(self):
        damaged = head_of_capture(5000)
        cases = [
            ([], 2, 'no capture file given'),
            (['--bogus', CAPTURE], 2, 'unknown option --bogus'),
            (['--library'], 2, '--library needs a file'),
            ([CAPTURE, CAPTURE], 2, 'one capture file at a time'),
            ([os.path.join(self.dir.name, 'none.pcap')], 1, 'cannot open capture'),
            ([self.write('text.pcap', 'hello, this is no capture file\n')], 1,
             'not a readable pcap or pcapng capture'),
            ([self.write('cut.pcap', damaged)], 1, 'capture damaged after packet'),
            (['--library', os.path.join(self.dir.name, 'none.txt'), CAPTURE], 1, 'cannot read'),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = scan(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)

    def test_damaged_capture_still_reports_what_came_before(self):
        damaged = self.write('cut.pcap', head_of_capture(5000))
        r = scan('--json', damaged)
        self.assertEqual(r.returncode, 1)
        d = json.loads(r.stdout)
        self.assertIn('capture damaged', d['error'])
        self.assertGreater(len(d['flows']), 0)

    def test_progress_bar_on_request(self):
        r = scan('--progress', CAPTURE)
        self.assertEqual(r.returncode, 0)
        self.assertIn('100%', r.stderr)
        self.assertNotIn('%', r.stdout.split('By application')[0])

    def test_help(self):
        r = scan('--help')
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith('usage: appclass-scan'))


if __name__ == '__main__':
    unittest.main()
