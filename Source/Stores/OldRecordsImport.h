#pragma once

#include "Stores/Store.h"

/** The one-time import of an account's older record files (session.json per draft folder, the
    Builds index and rename list, the publish jobs, the library package files, rights, releases, origins, the cached
    plug-in model and the agent programs' session ids) into account.sqlite in one transaction, and
    the tidy-up that then moves the imported files into backups/before-account-store and writes
    import-report.json.

    The import changes no older file except that it gives date-named draft folders an id (recorded in
    Builds/renamed.json before the folder moves). The tidy-up never deletes a record file: what
    cannot be moved aside stays where it is and is tried again at the next opening. Links are never
    followed. Both run on the account store's worker thread with the writer connection (installed
    through Store::setImportHooks by installOldRecordsImport).
*/
namespace Store
{
    /** The import (see the class comment): empty text when it finished or there was nothing to do,
        else "no account folder", "the store is busy", "could not write session <id>", "could not
        write the library", "could not write a publish job", "could not write the report" or "the
        commit failed", with every write of the run rolled back. db must be outside any transaction.
        With movedRecords false it returns at once when another process finished the import. */
    [[nodiscard]] juce::String importOldRecords (Db& db, const juce::File& accountFolder, bool movedRecords);

    /** Writes import-report.json from meta 'imported' and moves the imported files aside; nothing
        when meta 'imported' is missing. Writes its diagnostic line unless quiet. */
    void moveOldRecordsAside (const juce::File& accountFolder, bool quiet);

    /** Whether older record files wait in the account folder. */
    bool hasOldRecords (const juce::File& accountFolder);

    /** The shas of the package files kept in a draft folder (itself and its subfolders, one level),
        each file taking one from the budget shared by every draft of an import; when it falls below 0
        no further file is hashed. */
    juce::StringArray sessionPackageShas (const juce::File& draftFolder, int& budget);

    /** A new random session id (12 characters of a-z and 0-9) not yet used in the Builds folder. */
    juce::String newSessionId (const juce::File& buildsFolder);

    /** A plug-in id in the older files: 1 to 40 letters, digits, "_" and "-". */
    bool isImportPluginId (const juce::String& text);

    /** meta 'imported'; empty when missing. */
    juce::String importedReportText (Db& db);

    /** Installs the import as the account store's import hooks and as the old-layout move's import
        of moved records. Once at start-up, before the store is first used. */
    void installOldRecordsImport();
}
