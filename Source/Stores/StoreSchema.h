#pragma once

#include "Stores/Store.h"

/** Opening account.sqlite: schema version 2 (kept in PRAGMA user_version), creation of a new file,
    the upgrade of a version 1 file, read-only use of a file a newer orvek wrote, and the hooks that
    start the one-time import of older file records. */
namespace Store
{
    /** The schema version this program writes. */
    inline constexpr int schemaVersion = 2;

    /** Opens a connection to account.sqlite.
        For write: the parent folder must exist (it is not made here); the file is created or upgraded
        to version 2 in one transaction. For read: the file must exist at version 2, else null (only a
        writer creates or upgrades). A file of a newer version is opened as it is with readOnly set and
        a diagnostic line; no pragma is run on it. The file is made owner-only by path.
        Returns null when the file cannot be opened, created or upgraded (nothing is changed then).
        Any thread; the connection belongs to the caller. */
    Connection open (const juce::File& path, bool forWrite, bool& readOnly);

    /** The import of older file records into a freshly opened writer connection: returns an error
        text, empty when it finished (it then stores meta 'imported'). */
    using ImportOldRecords = std::function<juce::String (sqlite3* connection, const juce::File& accountFolder,
                                                         bool movedRecords)>;

    /** Moves the older record files of the account folder aside once they are imported. */
    using MoveOldRecordsAside = std::function<void (const juce::File& accountFolder, bool)>;

    /** Installs the import of older records that the writer runs at the first opening of a path in
        this process. Until it is installed the check does nothing. Any thread; takes effect for
        openings after the call. */
    void setImportHooks (ImportOldRecords importOldRecords, MoveOldRecordsAside moveOldRecordsAside);

    /** The one-time import check on a writer connection freshly opened for a path not yet seen in this
        process: imports when meta 'imported' is missing, then moves the old records aside once it is
        present. Worker thread only. */
    void runImportCheck (sqlite3* connection, const juce::File& accountFolder);

    /** Imports the records the old-layout move has just placed in the resident account's folder, on the
        worker, and waits for it. Does nothing without an account or while the process is ending.
        Never call it from inside a write job. */
    void importMovedRecords();
}
