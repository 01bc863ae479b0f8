#pragma once

#include <juce_core/juce_core.h>
#include <functional>

/** The one-time move of the old single-user layout (a data folder "orvek" in the user's Documents
    and loose files in the app-data folder) into the folder of the account that signs in, after a
    verified backup copy into appDataFolder/backups/before-0.2.8-<time>; and the one-time clean-up of
    the data sealed before the rename of the program.

    Both are coordinated across windows and processes by appDataFolder/Locks/migrate.lock and
    recorded in appDataFolder/accounts: migrating.json (the journal of a move under way),
    migrated-v1 (a finished move) and renamed-v1 (the finished clean-up). No destructive step runs
    without the lock, and every step is recorded before the next starts, so a move interrupted at any
    point (crash, power loss) is finished by the next start without a second backup, and the clean-up
    never runs twice.

    Every function runs on the caller's thread and may take as long as copying the old data takes;
    they are called from the message thread (sign-in, start of the account core).
*/
namespace AccountFolders
{
    /** The old data folder: "orvek" in the user's Documents folder. It may not exist. */
    juce::File oldDataFolder();

    /** Whether an old layout waits to be moved: false once the move finished (migrated-v1); true when
        any item of the old layout exists or the old data folder holds settings.json. */
    bool hasOldLayout();

    /** Whether the old layout may belong to the account whose handle is given: true when its files
        record no account name or exactly this one (ignoring case and outer spaces). */
    bool oldLayoutFitsAccount (const juce::String& handle);

    /** Moves the old layout into accounts/<id> (see the class comment). Empty text on success, else
        the reason: "not an account id", "another process is moving the old layout" (migrate.lock not
        taken within 120 s), "a move for another account is not finished", "the backup copy did not
        complete (<n> of <m> files): nothing was moved" or "could not move <item>". After a failure
        the journal stays, so a later call or finishPendingMove goes on where this one stopped. */
    [[nodiscard]] juce::String moveOldLayout (const juce::String& accountId);

    /** The sign-in's call after it made the account resident: moves the old layout when one waits and
        the sign-in record came from it or the layout fits the handle; a failure becomes a diagnostic
        line. */
    void moveOldLayoutAfterSignIn (const juce::String& accountId, const juce::String& handle, bool fromOldLayout);

    /** Finishes a move that was interrupted (its journal names an account; that account is made
        resident when none is), or carries an old sign-in record over into pending-auth.json. Does
        nothing when migrate.lock cannot be taken. Message thread, at the start of the account core. */
    void finishPendingMove();

    /** Clears the data sealed before the rename, once per computer (renamed-v1). The marker is written
        and checked before anything is deleted; when it cannot be, or migrate.lock cannot be taken,
        nothing is deleted. Message thread, right after finishPendingMove. */
    void clearSealedAfterRename();

    /** What the account store does with the records a move placed in the resident account's folder
        (its import of older records). Installed once at start-up; unset, nothing is imported. */
    void setMovedRecordsImport (std::function<void()> importMovedRecords);

    /** Called with the name of each step of a move once it is durably done ("journal", "backup
        <item>", "backupDone", "moved <item>", "settings", "imported", "marker"). For tests that
        interrupt a move; unset in the program. */
    void setStepObserver (std::function<void (const juce::String& step)> observer);
}
