/* Test-only: preloaded into the e2e program (and so into WebKit's network process), this adds the
   certificate authority named by SORVI_E2E_TEST_CA to the TLS library's system trust list, so the
   program's webview trusts the test's throwaway authority and nothing of it is in the program. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gnutls/x509.h>
#include <stdlib.h>
#include <string.h>

int gnutls_x509_trust_list_add_system_trust(gnutls_x509_trust_list_t list, unsigned int tl_flags,
                                            unsigned int tl_vflags) {
  int (*system_trust)(gnutls_x509_trust_list_t, unsigned int, unsigned int) = NULL;
  void* found = dlsym(RTLD_NEXT, "gnutls_x509_trust_list_add_system_trust");
  memcpy(&system_trust, &found, sizeof found);
  int added = system_trust ? system_trust(list, tl_flags, tl_vflags) : 0;
  const char* ca = getenv("SORVI_E2E_TEST_CA");
  if (ca && *ca) {
    int more = gnutls_x509_trust_list_add_trust_file(list, ca, NULL, GNUTLS_X509_FMT_PEM, tl_flags, tl_vflags);
    if (more > 0) added = added < 0 ? more : added + more;
  }
  return added;
}
