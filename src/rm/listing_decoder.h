// SPDX-License-Identifier: Apache-2.0
// Decoding of the ResourceManager's application listing: {"apps":{"app":[{"id":...},...]}}.
//
// The body must be exactly one JSON value with only white space around it; a syntax error
// anywhere, skipped members included, fails the decoding. Member names match exactly or under
// Unicode simple case folding. null and missing members leave a field as it stands (an "app" null
// empties the list); a value of the wrong type fails the whole decoding. Duplicate members are
// applied in order, each decoded into the field as the earlier ones left it.
//
// Memory follows what arrived, whatever the listing's shape: only the ids are kept, compactly
// (see Applications), a member name is kept only as far as it can still match a field, and the
// reader's nesting stack costs one bit per level.
#pragma once

#include <string_view>

#include "error/error.h"
#include "rm/application.h"
#include "rm/chunk_source.h"

// Decodes the body as it is pulled from `body`. A failure of `body` itself is returned unchanged,
// ahead of any decoding error that the cut-off text caused.
Result<Applications> decodeApplications(ChunkSource& body);
Result<Applications> decodeApplications(std::string_view body);

// True when `name` equals `field` (lower-case ASCII) exactly or under Unicode simple case folding.
bool memberNameMatches(std::string_view name, std::string_view field);
