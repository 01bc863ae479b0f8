#pragma once

#include <sqlite3.h>
#include <memory>

// The one owner of each SQLite handle: no other code closes a connection or finalizes a statement.
namespace Store
{
    /** Closes a connection with sqlite3_close_v2 (which defers while statements are still open). */
    struct ConnectionCloser
    {
        void operator() (sqlite3* connection) const noexcept { sqlite3_close_v2 (connection); }
    };

    /** An open SQLite connection; null while closed. Used by one thread at a time. */
    using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

    /** Finalizes a prepared statement. */
    struct StatementFinalizer
    {
        void operator() (sqlite3_stmt* statement) const noexcept { sqlite3_finalize (statement); }
    };

    /** A prepared statement, finalized when its holder goes out of scope; null when preparation failed. */
    using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

    /** Closes an incremental blob handle. */
    struct BlobCloser
    {
        void operator() (sqlite3_blob* blob) const noexcept { sqlite3_blob_close (blob); }
    };

    /** An open incremental blob handle. */
    using Blob = std::unique_ptr<sqlite3_blob, BlobCloser>;
}
