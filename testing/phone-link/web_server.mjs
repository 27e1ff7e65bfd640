// A local web server standing in for a developer's server in a pane, for the
// tests of the phone link's HTTP proxy and port scan.
//
//   node web_server.mjs [--port N] [--dual]
//
// Listens on 127.0.0.1 (and with --dual also on [::1], same port) and prints
// {"ev":"listening","port":N}, then {"ev":"request","method","url",
// "headers":[[name,value],...],"body":base64} for each request. Paths:
//   /redirect      302 with Location: /elsewhere
//   /bytes/N       N bytes (byte i is i % 251) with a Content-Length
//   /chunked/N     the same N bytes, chunked
//   /multi         a header X-Multi with the values "a" and "b"
//   /cut/N         announces 2N bytes, sends N and drops the connection
//   /slow          sends its head and 10 bytes, then nothing more
//   /bighead       a header of 300 KiB
//   anything else  200 "hello"
import http from 'node:http';

const args = process.argv.slice(2);
const portArg = args.indexOf('--port') >= 0 ? Number(args[args.indexOf('--port') + 1]) : 0;
const dual = args.includes('--dual');
const print = (o) => process.stdout.write(JSON.stringify(o) + '\n');

function pattern(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = i % 251;
  return b;
}

function sendBytes(res, n, chunked) {
  res.writeHead(200, chunked ? { 'Content-Type': 'application/octet-stream' } : { 'Content-Length': n });
  let i = 0;
  const step = 1 << 20;
  const pump = () => {
    while (i < n) {
      const k = Math.min(step, n - i);
      const block = Buffer.alloc(k);
      for (let j = 0; j < k; j++) block[j] = (i + j) % 251;
      i += k;
      if (!res.write(block)) return res.once('drain', pump);
    }
    res.end();
  };
  pump();
}

function handle(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const ev = { ev: 'request', method: req.method, url: req.url, headers: [], body: Buffer.concat(chunks).toString('base64') };
    for (let i = 0; i < req.rawHeaders.length; i += 2) ev.headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    print(ev);
    const url = req.url;
    let m;
    if (url === '/redirect') {
      res.writeHead(302, { Location: '/elsewhere' });
      res.end();
    } else if ((m = url.match(/^\/bytes\/(\d+)$/))) {
      sendBytes(res, Number(m[1]), false);
    } else if ((m = url.match(/^\/chunked\/(\d+)$/))) {
      sendBytes(res, Number(m[1]), true);
    } else if (url === '/multi') {
      res.setHeader('X-Multi', ['a', 'b']);
      res.writeHead(200, { Connection: 'keep-alive' });
      res.end('multi');
    } else if ((m = url.match(/^\/cut\/(\d+)$/))) {
      const n = Number(m[1]);
      res.writeHead(200, { 'Content-Length': 2 * n });
      res.write(pattern(n), () => setTimeout(() => res.socket.destroy(), 50));
    } else if (url === '/slow') {
      res.writeHead(200, { 'Content-Length': 1000 });
      res.write(pattern(10));
    } else if (url === '/bighead') {
      res.writeHead(200, { 'X-Big': 'y'.repeat(300 << 10) });
      res.end('big');
    } else {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(req.method === 'HEAD' ? undefined : 'hello');
    }
  });
}

const v4 = http.createServer(handle);
v4.maxHeaderSize = 1 << 20;
v4.listen(portArg, '127.0.0.1', () => {
  const port = v4.address().port;
  if (!dual) return print({ ev: 'listening', port });
  const v6 = http.createServer(handle);
  v6.listen(port, '::1', () => print({ ev: 'listening', port }));
});
