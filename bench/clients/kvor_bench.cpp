// The library's side of the benchmark runs (bench/run_bench.py starts one process per run):
//   kvor_bench MODE PORT [ARG]
// fetch modes (ARG: the SELECT) read every row of the result and print
//   {"rows": N, "bytes": B, "seconds": S}
// where the time runs from sending the request to the last row (the login is not timed):
//   recordset        TTDS7RecordSet with FetchAll (every row kept in the record buffer)
//   recordset-stream TTDS7RecordSet block by block, each block dropped once read
//   query            TMSQuery with FetchAll, every row visited with Next
//   query-uni        TMSQuery unidirectional: rows not kept once passed
//   MODE-tls         any fetch mode (floor too) with full encryption: TLS over the whole
//                    session (the server's certificate is trusted, not checked); floor-tls
//                    reads the response through the TLS connection (records opened, the
//                    TDS packets not decoded); KVOR_BENCH_TLS_READAHEAD=0 in the environment:
//                    the records are opened on the fetch thread (no helper reading ahead)
//   floor            the same request written by hand, the response read from the socket
//                    and discarded (packet headers followed to find its end); ARG2: a file
//                    to save the response in (the decode benchmark's input)
// other modes print {"count": N, "bytes": B, "seconds": S, "cpu_seconds": C} (C: the
// process's processor time over the same span, which for insert is the building of the
// requests and the reading of the answers, without the test server's own time):
//   insert           ARG rows through parameterised array DML (TTDS7Command::ExecuteBatch)
//   loader           ARG rows through TMSLoader (OnPutData)
//   dump-fill        (not timed) makes the table bench_dump_ARG of ARG rows (id, text,
//                    decimal, datetime2(7), bytes) through TMSLoader
//   dump             TMSDump of bench_dump_ARG to a file (ARG2), as a stream: count is
//                    the rows, bytes the file's size
//   restore          (not timed) empties bench_dump_ARG, then runs the dump file ARG2
//                    through TMSScript.ExecuteFile; count: the table's rows afterwards
//   count            (not timed) count: the rows of bench_dump_ARG
//   empty            (not timed) deletes the rows of bench_dump_ARG
// bytes: the response's (floor), else 0 (bench/run_bench.py takes them from the floor or
// from the server's recording of the requests)
//   login            ARG connections opened and closed
//   login-pooled     ARG connections taken from and given back to MSConnectionPool
//   connection       ARG TMSConnection Connect/Disconnect, Pooling off
//   connection-pooled ARG TMSConnection Connect/Disconnect, Pooling on
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/MSConnectionPool.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSDump.h"
#include "sqlserver/MSLoader.h"
#include "sqlserver/MSPropIds.h"
#include "sqlserver/MSScript.h"
#include "sqlserver/Tds7Classes.h"
#include "rtl/RtlStreams.h"
#include "sqlserver/Tds7Protocol.h"

namespace {

using TClock = std::chrono::steady_clock;

// Set by a mode ending in "-tls": the session is encrypted from the login on.
bool gEncrypt = false;

struct TRun {
  int64_t Count = 0;
  int64_t Bytes = 0;
  double Seconds = 0;
  double CpuSeconds = 0;  // this process's processor time: building requests, reading answers
};

void Setup(TMSSQLConnection& c, int port) {
  c.SetServer(u"127.0.0.1");
  c.SetPort(port);
  c.SetUsername(u"test");
  c.SetPassword(u"Test-Passw0rd");
  if (gEncrypt) {
    c.SetProp(propEncrypt, Variant(true));
    c.SetProp(propTrustServerCertificate, Variant(true));
  }
}

// Times body, which answers the count (and the bytes, where it knows them).
TRun Timed(const std::function<void(TRun&)>& body) {
  TRun r;
  const auto start = TClock::now();
  const std::clock_t cpu = std::clock();
  body(r);
  r.CpuSeconds = double(std::clock() - cpu) / CLOCKS_PER_SEC;
  r.Seconds = std::chrono::duration<double>(TClock::now() - start).count();
  return r;
}

TRun FetchRecordSet(int port, const String& sql, bool keep) {
  TMSSQLConnection c;
  Setup(c, port);
  c.Connect(String());
  TTDS7RecordSet rs;
  rs.CreateCommand();
  rs.GetCommand()->SetConnection(&c);
  rs.GetCommand()->SetSQL(sql);
  rs.SetFetchAllSwitch(keep);
  TRun r = Timed([&](TRun& r) {
    rs.Open();
    if (keep) {
      r.Count = rs.Data().RecordCount();
      return;
    }
    do {
      r.Count += rs.Data().RecordCount();
      rs.Data().ClearItems();
    } while (rs.Fetch());
  });
  rs.Close();
  c.Disconnect();
  return r;
}

void Setup(TMSConnection& c, int port) {
  c.SetLoginPrompt(false);
  c.SetServer(u"127.0.0.1");
  c.SetPort(port);
  c.SetUsername(u"test");
  c.SetPassword(u"Test-Passw0rd");
  c.Options().SetEncrypt(gEncrypt);
  c.Options().SetTrustServerCertificate(gEncrypt);
}

TRun FetchQuery(int port, const String& sql, bool uniDirectional) {
  TMSConnection c;
  Setup(c, port);
  c.Connect();
  TMSQuery q;
  q.SetConnection(&c);
  q.SetSQLText(sql);
  q.SetUniDirectional(uniDirectional);  // FetchAll (on by default) is set aside then
  TRun r = Timed([&](TRun& r) {
    q.Open();
    for (; !q.Eof(); q.Next()) ++r.Count;
  });
  q.Close();
  c.Disconnect();
  return r;
}

// A SQL batch (ALL_HEADERS with the transaction descriptor, then the text) in one packet.
TBytes BatchPacket(const String& sql) {
  TBytes p(8);
  const uint32_t headers[] = {22, 18};
  auto put = [&](const void* data, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(data);
    p.insert(p.end(), b, b + n);
  };
  put(headers, 8);
  const uint16_t type = 2;
  put(&type, 2);
  const uint64_t descriptor = 0;
  put(&descriptor, 8);
  const uint32_t outstanding = 1;
  put(&outstanding, 4);
  put(sql.data(), sql.size() * 2);
  RTL_ASSERT(p.size() <= 4096, u"kvor_bench");
  p[0] = 1;
  p[1] = 1;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[6] = 1;
  return p;
}

TRun Floor(int port, const String& sql, const char* saveTo) {
  TMSSQLConnection c;
  Setup(c, port);
  c.Connect(String());
  // Plain: the socket itself. Encrypted: the protocol object's reads and writes, which
  // go through the TLS connection (records received and opened, nothing decoded).
  TTDSProtocol& protocol = c.Connector()->Protocol();
  TKXVioTcp& tcp = *protocol.Transport();
  auto write = [&](const uint8_t* data, int count) {
    return gEncrypt ? protocol.WriteTransport(data, 0, count) : tcp.Write(data, 0, count);
  };
  auto read = [&](uint8_t* data, int count) {
    return gEncrypt ? protocol.ReadTransport(data, 0, count) : tcp.Read(data, 0, count);
  };
  const TBytes request = BatchPacket(sql);
  std::FILE* save = saveTo ? std::fopen(saveTo, "wb") : nullptr;
  if (saveTo && !save) throw Exception(u"cannot write the response file");
  std::vector<uint8_t> buf(1 << 18);
  TRun r = Timed([&](TRun& r) {
    if (write(request.data(), int(request.size())) != int(request.size())) throw Exception(u"write failed");
    // Follow the packet headers: the response ends with the packet that has the EOM bit.
    int64_t nextHeader = 0;
    bool last = false;
    uint8_t header[8];
    int headerGot = 0;
    int64_t got = 0;
    for (;;) {
      const int n = read(buf.data(), int(buf.size()));
      if (n <= 0) throw Exception(u"the server closed the connection");
      if (save) std::fwrite(buf.data(), 1, size_t(n), save);
      int64_t pos = nextHeader - got;
      got += n;
      while (pos < n) {
        // A header may be cut between two reads.
        while (headerGot < 8 && pos < n) header[headerGot++] = buf[size_t(pos++)];
        if (headerGot < 8) break;
        headerGot = 0;
        last = header[1] & 1;
        const int length = header[2] << 8 | header[3];
        if (length < 8) throw Exception(u"bad packet length");
        pos += length - 8;
        nextHeader = got - n + pos;
      }
      if (last && got >= nextHeader) break;
    }
    r.Bytes = got;
  });
  if (save) std::fclose(save);
  c.Disconnect();
  return r;
}

TRun Insert(int port, int rows) {
  TMSSQLConnection c;
  Setup(c, port);
  c.Connect(String());
  TTDS7Command ddl;
  ddl.SetConnection(&c);
  ddl.SetSQL(u"CREATE TABLE bench_insert (id INT, name NVARCHAR(50), amount FLOAT, created DATETIME2)");
  ddl.Execute();
  TTDS7Command ins;
  ins.SetConnection(&c);
  ins.SetSQL(u"INSERT INTO bench_insert (id, name, amount, created) VALUES (:id, :name, :amount, :created)");
  const int types[] = {dtInt32, dtWideString, dtFloat, dtDateTime};
  for (int k = 0; k < 4; ++k) {
    TKXParam* p = ins.Params()[size_t(k)].get();
    p->DataType = types[k];
    p->SetValueCount(rows);
  }
  for (int i = 0; i < rows; ++i) {
    ins.Params()[0]->SetItemValue(i, Variant(i));
    ins.Params()[1]->SetItemValue(i, Variant(String(u"name ") + IntToStr(i)));
    ins.Params()[2]->SetItemValue(i, Variant(i * 0.25));
    ins.Params()[3]->SetItemValue(i, Variant::FromDateTime(36526.0 + i / 86400.0));
  }
  TRun r = Timed([&](TRun& r) {
    ins.ExecuteBatch(rows, 0);
    r.Count = ins.GetRowsAffected();
  });
  c.Disconnect();
  return r;
}

// The same rows as Insert, through the loader component.
TRun Load(int port, int rows) {
  TMSConnection c;
  Setup(c, port);
  c.Connect();
  c.ExecSQL(u"CREATE TABLE bench_insert (id INT, name NVARCHAR(50), amount FLOAT, created DATETIME2)");
  TMSLoader loader;
  loader.SetConnection(&c);
  loader.SetTableName(u"bench_insert");
  loader.SetOnPutData([rows](TMSLoader* l) {
    for (int i = 0; i < rows; ++i) {
      l->PutColumnData(0, i + 1, Variant(i));
      l->PutColumnData(1, i + 1, Variant(String(u"name ") + IntToStr(i)));
      l->PutColumnData(2, i + 1, Variant(i * 0.25));
      l->PutColumnData(3, i + 1, Variant::FromDateTime(36526.0 + i / 86400.0));
    }
  });
  TRun r = Timed([&](TRun& r) {
    loader.Load();
    r.Count = rows;
  });
  c.Disconnect();
  return r;
}

String DumpTable(int rows) { return u"bench_dump_" + IntToStr(rows); }

TRun DumpFill(int port, int rows) {
  TMSConnection c;
  Setup(c, port);
  c.Connect();
  c.ExecSQL(u"CREATE TABLE " + DumpTable(rows) +
            u" (id INT, name NVARCHAR(50), amount DECIMAL(18,4), created DATETIME2(7), data VARBINARY(64))");
  TMSLoader loader;
  loader.SetConnection(&c);
  loader.SetTableName(DumpTable(rows));
  loader.SetOnPutData([rows](TMSLoader* l) {
    const TBytes bytes(16, 0xA5);
    for (int i = 0; i < rows; ++i) {
      l->PutColumnData(0, i + 1, Variant(i));
      l->PutColumnData(1, i + 1, Variant(String(u"name \u00e9 ") + IntToStr(i)));
      l->PutColumnData(2, i + 1, Variant(i * 0.25));
      l->PutColumnData(3, i + 1, Variant::FromDateTime(36526.0 + i / 86400.0));
      l->PutColumnData(4, i + 1, BytesToVariant(bytes));
    }
  });
  loader.Load();
  TRun r;
  r.Count = rows;
  return r;
}

TRun Dump(int port, int rows, const char* file) {
  TMSConnection c;
  Setup(c, port);
  c.Connect();
  TMSDump dump;
  dump.SetConnection(&c);
  dump.SetTableNames(DumpTable(rows));
  dump.Options().SetAddDrop(false);
  int64_t written = 0;
  dump.OnBackupProgress = [&](TObject*, const String&, int, int, int percent) {
    if (percent == 100) written = rows;
  };
  TRun r = Timed([&](TRun& r) {
    dump.BackupToFile(Utf8ToString(file));
    r.Count = written;
  });
  TFileStream f(Utf8ToString(file), fmOpenRead);
  r.Bytes = f.Size();
  return r;
}

int64_t TableRows(TMSConnection& c, const String& table) {
  TMSQuery q;
  q.SetConnection(&c);
  q.SetSQLText(u"SELECT COUNT(*) FROM " + table);
  q.Open();
  const int64_t rows = q.Fields().Fields(0)->AsLargeInt();
  q.Close();
  return rows;
}

// mode: "restore", "count" or "empty".
TRun Restore(int port, int rows, const std::string& mode, const char* file) {
  TMSConnection c;
  Setup(c, port);
  c.Connect();
  const String table = DumpTable(rows);
  TRun r;
  if (mode != "count") c.ExecSQL(u"DELETE FROM " + table);
  if (mode == "restore") {
    TMSScript script;
    script.SetConnection(&c);
    r = Timed([&](TRun&) { script.ExecuteFile(Utf8ToString(file)); });
  }
  r.Count = TableRows(c, table);
  c.Disconnect();
  return r;
}

TRun Connections(int port, int count, bool pooled) {
  TMSConnectionPoolManager::ClearPools();
  TMSConnection c;
  Setup(c, port);
  c.SetPooling(pooled);
  TRun r = Timed([&](TRun& r) {
    for (r.Count = 0; r.Count < count; ++r.Count) {
      c.Connect();
      c.Disconnect();
    }
  });
  TMSConnectionPoolManager::ClearPools();
  return r;
}

TRun Login(int port, int count, bool pooled) {
  TMSConnectionPoolManager pools;
  TMSConnectionParameters p;
  p.Server = u"127.0.0.1";
  p.Username = u"test";
  p.Password = u"Test-Passw0rd";
  p.Port = port;
  TRun r = Timed([&](TRun& r) {
    for (r.Count = 0; r.Count < count; ++r.Count) {
      if (pooled) {
        pools.PutConnection(pools.GetConnection(p));
        continue;
      }
      TMSSQLConnection c;
      Setup(c, port);
      c.Connect(String());
      c.Disconnect();
    }
  });
  pools.Clear();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kvor_bench MODE PORT ARG [ARG2]\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode.size() > 4 && mode.compare(mode.size() - 4, 4, "-tls") == 0) {
    gEncrypt = true;
    mode.resize(mode.size() - 4);
  }
  if (const char* readAhead = std::getenv("KVOR_BENCH_TLS_READAHEAD"))
    TTDS7Protocol::SetDefaultTlsReadAhead(std::strcmp(readAhead, "0") != 0);
  const int port = std::atoi(argv[2]);
  const String arg = Utf8ToString(argv[3]);
  try {
    TRun r;
    if (mode == "recordset" || mode == "recordset-stream")
      r = FetchRecordSet(port, arg, mode == "recordset");
    else if (mode == "query" || mode == "query-uni")
      r = FetchQuery(port, arg, mode == "query-uni");
    else if (mode == "floor")
      r = Floor(port, arg, argc > 4 ? argv[4] : nullptr);
    else if (mode == "insert")
      r = Insert(port, std::atoi(argv[3]));
    else if (mode == "loader")
      r = Load(port, std::atoi(argv[3]));
    else if (mode == "dump-fill")
      r = DumpFill(port, std::atoi(argv[3]));
    else if (mode == "dump" && argc > 4)
      r = Dump(port, std::atoi(argv[3]), argv[4]);
    else if ((mode == "restore" && argc > 4) || mode == "count" || mode == "empty")
      r = Restore(port, std::atoi(argv[3]), mode, argc > 4 ? argv[4] : nullptr);
    else if (mode == "connection" || mode == "connection-pooled")
      r = Connections(port, std::atoi(argv[3]), mode == "connection-pooled");
    else if (mode == "login" || mode == "login-pooled")
      r = Login(port, std::atoi(argv[3]), mode == "login-pooled");
    else
      throw Exception(u"unknown mode");
    std::printf("{\"count\": %lld, \"bytes\": %lld, \"seconds\": %.6f, \"cpu_seconds\": %.6f}\n", (long long)r.Count,
                (long long)r.Bytes, r.Seconds, r.CpuSeconds);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvor_bench %s: %s\n", mode.c_str(), e.what());
    return 1;
  }
}
