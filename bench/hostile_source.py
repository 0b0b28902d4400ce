#!/usr/bin/env python3
"""A calendar server that answers a sync with one hostile answer, for measuring what it costs.

    bench/hostile_source.py MODE [--port N]

It listens on 127.0.0.1 (port 0: a free one, printed on the first line) and answers a PROPFIND
with a calendar collection at /cal/ and every REPORT with the answer of MODE:
  million    a multistatus of 1,000,000 tiny <response> elements (about 45 MB)
  deletions  60,000 deleted resources in one answer (a sync-collection's, from the second sync on)
  longline   one event whose DESCRIPTION is 5 MB on one line (libxml2 refuses a text over 10 MB)
  rounds     a 507 (truncated) answer that brings a new token and 40 new events of 25 KB
             every round, for ever
Pair it with `/usr/bin/time -v orva-admin calendar sync ALIAS` to read the peak resident size.
"""
import argparse
import http.server
import sys

PROPFIND = (b'<?xml version="1.0"?><D:multistatus xmlns:D="DAV:" '
            b'xmlns:C="urn:ietf:params:xml:ns:caldav"><D:response><D:href>/cal/</D:href>'
            b'<D:propstat><D:prop><D:resourcetype><D:collection/><C:calendar/></D:resourcetype>'
            b'<D:sync-token>t1</D:sync-token></D:prop><D:status>HTTP/1.1 200 OK</D:status>'
            b'</D:propstat></D:response></D:multistatus>')


def million():
    parts = [b'<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">']
    parts += [b'<D:response><D:href>/cal/%d</D:href></D:response>' % i for i in range(1000000)]
    parts.append(b'</D:multistatus>')
    return b''.join(parts)


def multistatus(responses, token=b'', truncated=False):
    tail = (b'<D:response><D:href>/cal/</D:href><D:status>HTTP/1.1 507 Insufficient Storage'
            b'</D:status></D:response>') if truncated else b''
    return (b'<?xml version="1.0"?><D:multistatus xmlns:D="DAV:" '
            b'xmlns:C="urn:ietf:params:xml:ns:caldav">' + b''.join(responses) + tail +
            (b'<D:sync-token>' + token + b'</D:sync-token>' if token else b'') +
            b'</D:multistatus>')


def resource(href, ics):
    return (b'<D:response><D:href>' + href + b'</D:href><D:propstat><D:prop><D:getetag>"1"'
            b'</D:getetag><C:calendar-data>' + ics + b'</C:calendar-data></D:prop>'
            b'<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>')


def event(uid, extra=b''):
    return (b'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:' +
            uid + b'\r\nDTSTART:20270310T090000\r\nSUMMARY:Bench\r\n' + extra +
            b'END:VEVENT\r\nEND:VCALENDAR\r\n')


def deletions():
    gone = [b'<D:response><D:href>/cal/gone%d.ics</D:href><D:status>HTTP/1.1 404 Not Found'
            b'</D:status></D:response>' % i for i in range(60000)]
    return multistatus(gone, b't2')


def longline():
    return multistatus([resource(b'/cal/long.ics',
                                 event(b'long@bench', b'DESCRIPTION:' + b'd' * (5 << 20) + b'\r\n'))],
                       b't2')


ROUND = [0]


def rounds():
    ROUND[0] += 1
    n = ROUND[0]
    return multistatus([resource(b'/cal/r%d-%d.ics' % (n, i),
                                 event(b'r%d-%d@bench' % (n, i), b'DESCRIPTION:' + b'x' * 25000 + b'\r\n'))
                        for i in range(40)], b't%d' % (n + 1), truncated=True)


MODES = {'million': million, 'deletions': deletions, 'longline': longline, 'rounds': rounds}
DYNAMIC = {'rounds'}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('mode', choices=sorted(MODES))
    parser.add_argument('--port', type=int, default=0)
    args = parser.parse_args()
    fixed = None if args.mode in DYNAMIC else MODES[args.mode]()

    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self, body):
            self.rfile.read(int(self.headers.get('Content-Length', 0)))
            self.send_response(207)
            self.send_header('Content-Type', 'application/xml')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_PROPFIND(self):
            self.answer(PROPFIND)

        def do_REPORT(self):
            self.answer(fixed if fixed is not None else MODES[args.mode]())

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', args.port), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == '__main__':
    sys.exit(main())
