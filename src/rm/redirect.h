// SPDX-License-Identifier: Apache-2.0
// Redirects of the listing request: which answers are followed, and to where. The client follows
// them itself so that each target is checked before anything is sent to it.
#pragma once

#include <string_view>

#include "error/error.h"
#include "rm/curl_url.h"

// 301, 302, 303, 307 and 308; the caller follows one only when it carries a "Location".
bool isRedirect(long code);

// The URL that a redirect from `current` with the "Location" value `location` leads to: the
// reference resolved against `current` by RFC 3986 (an empty one or a lone fragment gives
// `current` itself). Only https targets with a host are taken; one that the URL parser refuses
// fails with its error.
Result<CurlUrl> redirectTarget(const CurlUrl& current, std::string_view location);
