// Drives the test server with tedious. Usage: node client.js '<job json>' (or '-': the job on stdin)
// job: {port, user, password, database, encrypt, trust, ca, tdsVersion, packetSize, steps: [...]}
// steps: {sql} (sp_executesql without parameters), {batch} (SQL batch),
//        {executesql, params: [{name, type, value, output}]}, {proc, params},
//        {begin}, {commit}, {rollback}, {save}, {cancel: sql, afterMs},
//        {prepare: sql, params: [{name, type}], executions: [{name: value}]} (sp_prepare,
//        sp_execute for each execution, sp_unprepare).
// Parameter values: {iso, nanosecondDelta} is a Date (time types, with the 7th digit);
// a TVP value is {name, columns: [{name, type, options}], rows}.
// Prints one JSON document: {connected, error?, results: [...]}.
'use strict';
const fs = require('fs');
const { Connection, Request, TYPES, ISOLATION_LEVEL } = require('tedious');

const job = JSON.parse(process.argv[2] === '-' ? fs.readFileSync(0, 'utf8') : process.argv[2]);

function plain(v) {
  if (v === null || v === undefined) return null;
  if (Buffer.isBuffer(v)) return '0x' + v.toString('hex');
  if (v instanceof Date) return { iso: v.toISOString(), nanosecondDelta: v.nanosecondsDelta || 0 };
  if (typeof v === 'object') return v;
  return v;
}

function run() {
  const config = {
    server: '127.0.0.1',
    authentication: { type: 'default', options: { userName: job.user, password: job.password } },
    options: {
      port: job.port,
      database: job.database,
      encrypt: !!job.encrypt,
      trustServerCertificate: job.trust !== false,
      rowCollectionOnRequestCompletion: true,
      tdsVersion: job.tdsVersion || '7_4',
      connectTimeout: 10000,
      requestTimeout: 15000,
      useUTC: true,
    },
  };
  if (job.packetSize) config.options.packetSize = job.packetSize;
  if (job.ca) config.options.cryptoCredentialsDetails = { ca: fs.readFileSync(job.ca) };
  const conn = new Connection(config);
  const out = { connected: false, results: [] };
  const finish = () => { conn.close(); console.log(JSON.stringify(out)); };
  conn.on('error', (e) => { out.connectionError = String(e.message); });
  conn.connect((err) => {
    if (err) {
      out.error = { message: err.message, code: err.code };
      console.log(JSON.stringify(out));
      return;
    }
    out.connected = true;
    const steps = job.steps || [];
    const next = (i) => {
      if (i >= steps.length) { finish(); return; }
      step(conn, steps[i], (res) => { out.results.push(res); next(i + 1); });
    };
    next(0);
  });
}

function request(sql, res, done) {
  return new Request(sql, (err, rowCount, rows) => {
    if (err) res.error = { message: err.message, number: err.number, class: err.class };
    res.rowCount = rowCount;
    res.rows = (rows || []).map((r) => r.map((c) => plain(c.value)));
    res.columns = rows && rows.length ? rows[0].map((c) => ({
      name: c.metadata.colName, type: c.metadata.type.name })) : [];
    done(res);
  });
}

function paramValue(p) {
  let value = p.value;
  if (p.type === 'VarBinary' && typeof value === 'string') return Buffer.from(value, 'hex');
  if (value && value.iso) {
    const d = new Date(value.iso);
    d.nanosecondDelta = value.nanosecondDelta || 0;
    return d;
  }
  if (p.type === 'TVP' && value) {
    value = Object.assign({}, value, {
      columns: value.columns.map((c) => Object.assign({}, c.options, { name: c.name, type: TYPES[c.type] })),
    });
  }
  return value;
}

function addParams(req, params) {
  for (const p of params || []) {
    const type = TYPES[p.type];
    const value = paramValue(p);
    if (p.output) req.addOutputParameter(p.name, type, value, p.options);
    else req.addParameter(p.name, type, value, p.options);
  }
}

function step(conn, s, done) {
  const res = { infos: [], outputs: {} };
  if (s.begin !== undefined) {
    conn.beginTransaction((err) => { res.error = err && err.message; done(res); }, s.begin || '',
      ISOLATION_LEVEL.READ_COMMITTED);
    return;
  }
  if (s.commit !== undefined) {
    conn.commitTransaction((err) => { res.error = err && err.message; done(res); });
    return;
  }
  if (s.save !== undefined) {
    conn.saveTransaction((err) => { res.error = err && err.message; done(res); }, s.save);
    return;
  }
  if (s.rollback !== undefined) {
    conn.rollbackTransaction((err) => { res.error = err && err.message; done(res); });
    return;
  }
  if (s.prepare) {
    prepareAndExecute(conn, s, res, done);
    return;
  }
  const sql = s.sql || s.batch || s.executesql || s.proc || s.cancel;
  const req = request(sql, res, done);
  req.on('infoMessage', (m) => res.infos.push({ number: m.number, message: m.message }));
  req.on('returnValue', (name, value) => { res.outputs[name] = plain(value); });
  req.on('doneProc', (rowCount, more, returnStatus) => {
    if (returnStatus !== undefined) res.returnStatus = returnStatus;
  });
  addParams(req, s.params);
  if (s.proc) conn.callProcedure(req);
  else if (s.batch || s.cancel) {
    if (s.cancel) {
      const started = Date.now();
      req.on('requestCompleted', () => { res.elapsedMs = Date.now() - started; });
      setTimeout(() => { res.cancelled = conn.cancel(); }, s.afterMs || 300);
    }
    conn.execSqlBatch(req);
  } else conn.execSql(req);
}

function prepareAndExecute(conn, s, res, done) {
  // tedious ends sp_prepare with the 'prepared' event, each sp_execute and sp_unprepare
  // with the request's callback
  res.executions = [];
  let phase = 'prepare';
  let i = 0;
  const next = () => {
    if (i < s.executions.length) {
      phase = 'execute';
      conn.execute(req, s.executions[i]);
    } else {
      phase = 'unprepare';
      conn.unprepare(req);
    }
  };
  const req = new Request(s.prepare, (err, rowCount, rows) => {
    if (err) { res.error = { message: err.message, number: err.number }; done(res); return; }
    if (phase === 'unprepare') { done(res); return; }
    res.executions.push((rows || []).map((r) => r.map((c) => plain(c.value))));
    i += 1;
    next();
  });
  req.on('columnMetadata', (cols) => {
    if (phase === 'prepare') res.preparedColumns = cols.map((c) => ({ name: c.colName, type: c.type.name }));
  });
  req.on('error', (err) => { res.error = { message: err.message }; done(res); });
  req.on('prepared', () => { res.handle = req.handle; next(); });
  addParams(req, s.params);
  conn.prepare(req);
}

run();
