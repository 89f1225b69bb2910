// SPDX-License-Identifier: Apache-2.0
// The start-up floor that the deletion benchmark (bench/run-delete-bench) judges the tool's
// start-up against: the work the tool does before its first deletion, done on the mature
// libraries, libmariadb and libcurl, in the tool's order:
//   - a login to the tool's database and a ping: through the relay's socket with client_ed25519,
//     the method the relay's greeting names (MariaDB), or on MySQL's own socket with
//     caching_sha2_password, the method its greeting names;
//   - the tool's two DELETE statements prepared;
//   - one HTTPS GET of the listing, with the tool's transfer settings: HTTPS alone, no proxy,
//     HTTP/1.1 without ALPN, TLS 1.2 or later, the peer and its name verified against the
//     hashed certificate directory with libcurl's bundle turned off, the tool's headers, its
//     redirects and gzip left to the caller (none come here: the listing is empty);
//   - the statements closed, the connection quit, the transfer cleaned up.
// What the tool does beyond that (prompting for the password at a terminal, decoding the
// listing, its output) is not here; the password comes from the environment.
//
// Usage: startup_work_floor SOCKET USER URL [METHOD]   (the password in YSC_BENCH_PASSWORD)
// METHOD is the one the login opens with, mysql_native_password unless given (below).
// Exit status 0 when every step succeeded and the listing was answered with 200, else 1.
#include <curl/curl.h>
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char kDatabase[] = "mirn";
static const char kOpeningMethod[] = "mysql_native_password";
static const char kCertDir[] = "/etc/ssl/certs";
static const char* const kQueries[] = {
    "DELETE FROM yarn_applicationstate WHERE applicationid = ?",
    "DELETE FROM yarn_applicationattemptstate WHERE applicationid = ?",
};
enum { kStatements = sizeof kQueries / sizeof kQueries[0] };
enum { kLimitMs = 60 * 1000 };

static size_t keepCount(char* data, size_t size, size_t count, void* total) {
  (void)data;
  *(size_t*)total += size * count;
  return size * count;
}

static int dbFailed(MYSQL* db, const char* step) {
  fprintf(stderr, "startup_work_floor: %s: %s\n", step, mysql_error(db));
  return 1;
}

// The listing, fetched as the tool's transfer is set up; 0 when it was answered with 200. Kept
// out of line: the benchmark cuts the profile where it is entered (libcurl's own first call
// cannot mark the spot, as libcurl calls it again inside), under this name.
__attribute__((noinline)) int getListing(const char* url) {
  CURL* easy = curl_easy_init();
  if (easy == NULL) {
    fprintf(stderr, "startup_work_floor: curl_easy_init failed\n");
    return 1;
  }
  struct curl_slist* headers = curl_slist_append(NULL, "Accept:");
  struct curl_slist* more = headers ? curl_slist_append(headers, "Accept-Encoding: gzip") : NULL;
  if (more == NULL) {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    fprintf(stderr, "startup_work_floor: out of memory\n");
    return 1;
  }
  headers = more;
  char errorText[CURL_ERROR_SIZE] = "";
  size_t body = 0;
  CURLcode rc = CURLE_OK;
#define SET(option, value) \
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value)
  SET(CURLOPT_ERRORBUFFER, errorText);
  SET(CURLOPT_URL, url);
  SET(CURLOPT_PROTOCOLS_STR, "https");
  SET(CURLOPT_PROXY, "");
  SET(CURLOPT_NOPROXY, "*");
  SET(CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
  SET(CURLOPT_SSL_ENABLE_ALPN, 0L);
  SET(CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
  SET(CURLOPT_SSL_VERIFYPEER, 1L);
  SET(CURLOPT_SSL_VERIFYHOST, 2L);
  SET(CURLOPT_CAINFO, (const char*)NULL);
  SET(CURLOPT_CAPATH, kCertDir);
  SET(CURLOPT_FOLLOWLOCATION, 0L);
  SET(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  SET(CURLOPT_USERAGENT, "yarn-state-cleanup");
  SET(CURLOPT_HTTPHEADER, headers);
  SET(CURLOPT_NOSIGNAL, 1L);
  SET(CURLOPT_CONNECTTIMEOUT_MS, (long)kLimitMs);
  SET(CURLOPT_TIMEOUT_MS, (long)kLimitMs);
  SET(CURLOPT_WRITEFUNCTION, keepCount);
  SET(CURLOPT_WRITEDATA, &body);
#undef SET
  if (rc == CURLE_OK) rc = curl_easy_perform(easy);
  long code = 0;
  if (rc == CURLE_OK) rc = curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    fprintf(stderr, "startup_work_floor: GET %s: %s\n", url,
            errorText[0] ? errorText : curl_easy_strerror(rc));
    return 1;
  }
  if (code != 200 || body == 0) {
    fprintf(stderr, "startup_work_floor: GET %s: answered %ld with %zu bytes\n", url, code, body);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr,
            "usage: startup_work_floor SOCKET USER URL [METHOD] (password in "
            "YSC_BENCH_PASSWORD)\n");
    return 2;
  }
  const char* password = getenv("YSC_BENCH_PASSWORD");
  if (password == NULL) {
    fprintf(stderr, "startup_work_floor: YSC_BENCH_PASSWORD is not set\n");
    return 2;
  }
  MYSQL* db = mysql_init(NULL);
  if (db == NULL) {
    fprintf(stderr, "startup_work_floor: mysql_init failed\n");
    return 1;
  }
  // The relay's greeting names client_ed25519, whose plugin here can only answer the server's
  // switch request with its own nonce: a login has to open with another method, as it does
  // against MariaDB's own greeting, which names mysql_native_password. The server then switches
  // to the account's method, which the tool meets in the same round trip. MySQL's greeting
  // names caching_sha2_password, the account's method, which the tool opens with: so does the
  // floor when told, and neither is switched.
  const char* method = argc == 5 ? argv[4] : kOpeningMethod;
  if (mysql_optionsv(db, MYSQL_DEFAULT_AUTH, method) != 0) return dbFailed(db, "options");
  if (mysql_real_connect(db, NULL, argv[2], password, kDatabase, 0, argv[1], 0) == NULL) {
    return dbFailed(db, "login");
  }
  if (mysql_ping(db) != 0) return dbFailed(db, "ping");
  MYSQL_STMT* statements[kStatements];
  for (int i = 0; i < kStatements; ++i) {
    statements[i] = mysql_stmt_init(db);
    if (statements[i] == NULL) return dbFailed(db, "statement");
    if (mysql_stmt_prepare(statements[i], kQueries[i], strlen(kQueries[i])) != 0) {
      fprintf(stderr, "startup_work_floor: prepare: %s\n", mysql_stmt_error(statements[i]));
      return 1;
    }
  }
  int failed = getListing(argv[3]);
  for (int i = 0; i < kStatements; ++i) mysql_stmt_close(statements[i]);
  mysql_close(db);
  return failed;
}
