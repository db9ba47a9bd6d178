// The tedious side of the fetch benchmark (the version pinned in tools/tdsserver/peers):
//   node tedious_fetch.js PORT 'SELECT ...'
// logs in as test, reads every row of the result (each row's values as tedious decodes
// them, not collected) and prints {"count": rows, "bytes": 0, "seconds": S}, the time
// running from sending the request to the end of the response.
'use strict';
const path = require('path');
const { Connection, Request } = require(path.join(__dirname, '../../tools/tdsserver/peers/node_modules/tedious'));

const [port, sql] = [Number(process.argv[2]), process.argv[3]];
const conn = new Connection({
  server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: 'test', password: 'Test-Passw0rd' } },
  options: { port, encrypt: false, trustServerCertificate: true, tdsVersion: '7_4', requestTimeout: 0,
             connectTimeout: 30000 },
});
conn.on('error', (e) => { console.error('tedious_fetch:', e.message); process.exit(1); });
conn.connect((err) => {
  if (err) { console.error('tedious_fetch:', err.message); process.exit(1); }
  let rows = 0;
  let touched = 0;
  const start = process.hrtime.bigint();
  const req = new Request(sql, (e) => {
    if (e) { console.error('tedious_fetch:', e.message); process.exit(1); }
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(JSON.stringify({ count: rows, bytes: 0, seconds, touched }));
    conn.close();
  });
  req.on('row', (columns) => {
    ++rows;
    touched += columns.length;
  });
  conn.execSqlBatch(req);
});
