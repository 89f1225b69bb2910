// SPDX-License-Identifier: Apache-2.0
// The start-up floors of the deletion benchmark (bench/run-delete-bench): what a program pays,
// before it does anything of its own, for the libraries the tool stands on. Built three times:
//   (no definition)    an empty program;
//   -DFLOOR_OPENSSL    libssl and libcrypto loaded and initialised with the system's OpenSSL
//                      configuration, and one TLS client context made, the least an HTTPS
//                      client on OpenSSL does before it connects;
//   -DFLOOR_CURL       libcurl loaded and initialised, with one handle, as the tool does before
//                      it connects to the ResourceManager.
// The benchmark takes the CPU of each from exec to exit, beside the tool's start-up figures.
#if defined(FLOOR_OPENSSL)
#include <openssl/ssl.h>
#elif defined(FLOOR_CURL)
#include <curl/curl.h>
#endif

int main(void) {
#if defined(FLOOR_OPENSSL)
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, NULL) != 1) return 1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL) return 1;
  SSL_CTX_free(ctx);
#elif defined(FLOOR_CURL)
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  CURL* handle = curl_easy_init();
  if (handle == NULL) return 1;
  curl_easy_cleanup(handle);
  curl_global_cleanup();
#endif
  return 0;
}
