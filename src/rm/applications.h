// SPDX-License-Identifier: Apache-2.0
// The ResourceManager client: asks the cluster's ResourceManager REST service for the
// applications that ended (FINISHED, KILLED, FAILED) up to a cut-off, at most one batch of them.
#pragma once

#include <cstdint>
#include <string>

#include "context/context.h"
#include "error/error.h"
#include "rm/application.h"

// The listing endpoint, fixed when the tool is built (RM_HOST, RM_PORT).
extern const char kListingEndpoint[];
// Whether the build answers a Negotiate challenge with a Kerberos ticket (RM_KERBEROS).
extern const bool kListingKerberos;

// What library-level tests change; the tool itself always uses the defaults.
struct ListingClientOptions {
  std::string endpoint = kListingEndpoint;
  std::string caFile;  // empty: the system's trusted roots
  // A 401 whose "WWW-Authenticate" offers Negotiate is answered by the same request once more,
  // with a token from the Kerberos ticket for HTTP/<host>; each URL gets one such repetition.
  bool kerberos = kListingKerberos;
};

// `until` is in seconds since the epoch; `batch` goes to the ResourceManager as given. Every
// network step is bounded by `ctx`. The listing comes back whole, in the ResourceManager's order.
Result<Applications> getApplications(const Context& ctx, uint64_t until, int64_t batch);
Result<Applications> getApplications(const Context& ctx, uint64_t until, int64_t batch,
                                     const ListingClientOptions& options);
