// The yardstick of bench/panel_load.mjs: a minimal server on Node's own `http`
// module that answers GET <path> with the bytes the panel gave for it, behind
// the same bearer-token check, and holds GET /api/events open as a status
// stream. Started by that script:
//   node bench/reference_server.mjs <port> <token> <path> <body file>
// Prints "listening" once it accepts connections.
import fs from 'node:fs';
import http from 'node:http';

const [port, token, route, bodyFile] = process.argv.slice(2);
const body = fs.readFileSync(bodyFile);
const expected = `Bearer ${token}`;
const denied = Buffer.from('{"error":"未登录"}\n');

const server = http.createServer((req, res) => {
  if (req.headers.authorization !== expected) {
    res.writeHead(401, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': denied.length });
    res.end(denied);
    return;
  }
  if (req.method === 'GET' && req.url === '/api/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(': open\n\n');
    return;
  }
  if (req.method === 'GET' && req.url === route) {
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': body.length });
    res.end(body);
    return;
  }
  res.writeHead(404, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end('{"error":"not found"}\n');
});
// Kept-alive connections stay open as long as the panel keeps them.
server.keepAliveTimeout = 75000;
server.headersTimeout = 76000;
server.listen(Number(port), '127.0.0.1', () => console.log('listening'));
