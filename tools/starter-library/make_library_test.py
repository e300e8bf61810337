#!/usr/bin/env python3
"""Tests of make_library.py: the committed pattern.txt and pattern.ld are
what the table makes, and a faulty table line is refused with its number."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_library  # noqa: E402

GOOD = '2200 | Web Video | Tube | - | - | tube.example'


class Generated(unittest.TestCase):
    def test_committed_files_match_the_table(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, os.path.join(HERE, 'make_library.py'), '--out', out],
                           check=True, stdout=subprocess.DEVNULL)
            for name in ('pattern.txt', 'pattern.ld'):
                with open(os.path.join(out, name), encoding='utf-8') as a, \
                        open(os.path.join(HERE, name), encoding='utf-8') as b:
                    self.assertEqual(a.read(), b.read(),
                                     '%s is stale: run make_library.py' % name)

    def test_longer_names_come_first(self):
        apps = [dict(id=2200, group=1, name='A', chn='A', tw='A', hosts=['a.example']),
                dict(id=2201, group=1, name='B', chn='B', tw='B', hosts=['mail.a.example'])]
        text = make_library.library_text(apps)
        self.assertLess(text.index('host=mail.a.example'), text.index('host=a.example'))
        # three forms per host name
        self.assertEqual(text.count('begin'), 6)
        self.assertEqual(text.count('dnsreq=a.example'), 1)


class Refused(unittest.TestCase):
    CASES = [
        ('wrong field count', '2200 | Web Video | Tube | - | tube.example', 'want 6 fields'),
        ('id below the range', GOOD.replace('2200', '2199'), 'outside'),
        ('id above the range', GOOD.replace('2200', '2600'), 'outside'),
        ('unknown group', GOOD.replace('Web Video', 'Videos'), 'unknown service group'),
        ('name too long', GOOD.replace('Tube', 'T' * 32), 'must be 1..31 bytes'),
        ('Chinese name too long', GOOD.replace('| - | - |', '| ' + '视' * 11 + ' | - |'),
         'must be 1..31 bytes'),
        ('comma in a name', GOOD.replace('Tube', 'Tube, Inc'), 'comma'),
        ('upper-case host', GOOD.replace('tube.example', 'Tube.example'), 'lower-case domain'),
        ('single label host', GOOD.replace('tube.example', 'localhost'), 'lower-case domain'),
        ('no host', GOOD.replace('tube.example', ''), 'no host name'),
    ]

    def run_table(self, lines):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'apps.table')
            with open(path, 'w', encoding='utf-8') as f:
                f.write('# comment\n\n' + '\n'.join(lines) + '\n')
            return make_library.read_table(path)

    def test_faulty_lines(self):
        for what, line, message in self.CASES:
            with self.subTest(what):
                with self.assertRaises(make_library.TableError) as e:
                    self.run_table([line])
                self.assertIn(message, str(e.exception))
                self.assertIn('line 3', str(e.exception))

    def test_duplicates(self):
        with self.assertRaisesRegex(make_library.TableError, 'id 2200 already used on line 3'):
            self.run_table([GOOD, GOOD.replace('tube.example', 'other.example')])
        with self.assertRaisesRegex(make_library.TableError, 'host tube.example already listed'):
            self.run_table([GOOD, GOOD.replace('2200', '2201')])

    def test_good_line(self):
        apps = self.run_table([GOOD])
        self.assertEqual(apps[0]['chn'], 'Tube')  # "-" takes the English name
        self.assertEqual(apps[0]['group'], 3)


if __name__ == '__main__':
    unittest.main()
