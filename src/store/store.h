// SPDX-License-Identifier: Apache-2.0
// The state store: the connection pool to the ResourceManager's state database and the removal
// of one application's rows from its two tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "context/context.h"
#include "error/error.h"
#include "mysql/pool.h"

inline constexpr std::string_view kDeleteAppQuery =
    "DELETE FROM yarn_applicationstate WHERE applicationid = ?";
inline constexpr std::string_view kDeleteAppAttemptQuery =
    "DELETE FROM yarn_applicationattemptstate WHERE applicationid = ?";

// The pool settings for the run-wide user name, password and socket path.
mysql::Config storeConfig();

// The pool's check of every session: nothing here ever commits, so a session that does not
// autocommit, or has a transaction open, would lose every deletion at disconnect while the run
// reported it done. Refused with what the operator must change.
Status checkAutocommit(uint16_t serverStatus);

// Opens the pool and proves it alive with one ping that no deadline cuts short.
Result<std::unique_ptr<mysql::Pool>> db();

// Deletes the application's rows, its own first and its attempts' second. Nothing wraps the two
// in a transaction: when the second fails, the first stays done.
Status dbDelete(const Context& ctx, mysql::Stmt& deleteAppState, mysql::Stmt& deleteAppAttemptState,
                std::string_view appId);
