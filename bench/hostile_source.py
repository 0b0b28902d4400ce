#!/usr/bin/env python3
"""A calendar server that answers a sync with one hostile answer, for measuring what it costs.

    bench/hostile_source.py MODE [--port N]

It listens on 127.0.0.1 (port 0: a free one, printed on the first line) and answers a PROPFIND
with a calendar collection at /cal/ and every REPORT with the answer of MODE:
  million    a multistatus of 1,000,000 tiny <response> elements (about 45 MB)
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


MODES = {'million': million}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('mode', choices=sorted(MODES))
    parser.add_argument('--port', type=int, default=0)
    args = parser.parse_args()
    report = MODES[args.mode]()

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
            self.answer(report)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', args.port), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == '__main__':
    sys.exit(main())
