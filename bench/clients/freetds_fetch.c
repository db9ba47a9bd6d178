/* The FreeTDS side of the fetch benchmark (db-lib, Debian's freetds-dev):
 *   FREETDSCONF=conf freetds_fetch SERVER 'SELECT ...'
 * logs in as test (SERVER names the entry of the configuration), reads every row of the
 * result and every column's data pointer and length, and prints
 *   {"count": rows, "bytes": 0, "seconds": S}
 * where the time runs from sending the request to the last row. */
#include <stdio.h>
#include <stdlib.h>
#include <sybdb.h>
#include <time.h>

static int on_error(DBPROCESS *p, int severity, int dberr, int oserr, char *text, char *ostext) {
  (void)p, (void)severity, (void)dberr, (void)oserr, (void)ostext;
  fprintf(stderr, "freetds_fetch: %s\n", text);
  return INT_CANCEL;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: freetds_fetch SERVER SQL\n");
    return 2;
  }
  if (dbinit() == FAIL) return 1;
  dberrhandle(on_error);
  LOGINREC *login = dblogin();
  DBSETLUSER(login, "test");
  DBSETLPWD(login, "Test-Passw0rd");
  DBSETLAPP(login, "kvor-bench");
  DBPROCESS *proc = dbopen(login, argv[1]);
  if (!proc) return 1;
  const double start = now();
  long long rows = 0;
  size_t touched = 0;
  if (dbcmd(proc, argv[2]) == FAIL || dbsqlexec(proc) == FAIL) return 1;
  RETCODE rc;
  while ((rc = dbresults(proc)) != NO_MORE_RESULTS) {
    if (rc == FAIL) return 1;
    const int columns = dbnumcols(proc);
    while ((rc = dbnextrow(proc)) != NO_MORE_ROWS) {
      if (rc == FAIL) return 1;
      ++rows;
      for (int c = 1; c <= columns; ++c) {
        const BYTE *data = dbdata(proc, c);
        touched += (size_t)dbdatlen(proc, c) + (data ? data[0] : 0);
      }
    }
  }
  const double seconds = now() - start;
  dbclose(proc);
  dbexit();
  printf("{\"count\": %lld, \"bytes\": 0, \"seconds\": %.6f, \"touched\": %zu}\n", rows, seconds, touched);
  return 0;
}
