// SPDX-License-Identifier: Apache-2.0
#include "rm/http_exchange.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The feature bits are passed in, so each lack can be tested whatever libcurl is installed.
TEST(NegotiateSupport, NeedsGssApiAndSpnego) {
  struct Case {
    int features;
    std::string wantError;  // empty: supported
  };
  // With neither feature present the message names GSS-API, because that bit is the one tested
  // when the text is built.
  const Case cases[] = {
      {CURL_VERSION_GSSAPI | CURL_VERSION_SPNEGO | CURL_VERSION_SSL, ""},
      {CURL_VERSION_SPNEGO | CURL_VERSION_SSL,
       "the ResourceManager asks for Kerberos (Negotiate), but libcurl 7.0.0 was built without "
       "GSS-API: install one built with both, as Debian's libcurl4 is"},
      {CURL_VERSION_GSSAPI,
       "the ResourceManager asks for Kerberos (Negotiate), but libcurl 7.0.0 was built without "
       "SPNEGO: install one built with both, as Debian's libcurl4 is"},
      {0, "libcurl 7.0.0 was built without GSS-API"},
  };
  for (const auto& c : cases) {
    auto st = negotiateSupport(c.features, "7.0.0");
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.features;
      // A search rather than equality, since the last case gives only part of the message.
      EXPECT_NE(st.error().message().find(c.wantError), std::string::npos) << st.error().message();
    }
  }
  // The libcurl that this test runs with: Debian's has both.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Depends on the machine: it fails where the installed libcurl lacks either feature.
  EXPECT_TRUE(negotiateSupport(info->features, info->version));
}

}  // namespace
