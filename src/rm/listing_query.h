// SPDX-License-Identifier: Apache-2.0
// The URL of the listing request: the fixed endpoint with the query that asks for finished,
// killed and failed applications up to a cut-off, at most one batch of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

// Escapes a query key or value: letters, digits and "-._~" stay, a space becomes "+", every other
// byte becomes %XX with upper-case hex digits.
std::string escapeQueryComponent(std::string_view text);

// "finishedTimeEnd=<until*1000>&limit=<batch>&states=FINISHED%2CKILLED%2CFAILED": keys in byte
// order. A cut-off whose milliseconds do not fit in 64 bits is refused rather than wrapped.
Result<std::string> listingQuery(uint64_t until, int64_t batch);

// `endpoint` (which must parse as a URL, and has no query) with the listing query.
Result<std::string> listingUrl(std::string_view endpoint, uint64_t until, int64_t batch);
