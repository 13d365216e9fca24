// The write journal in the dialog program: kept beside the served image, offered back after a
// crash.
#pragma once

// At start-up, before the command worker runs: takes the journal and hooks it into the unit.
void journalStart();
// After a load of path succeeded, before the disk is served: a journal that an earlier run
// left beside it (the program ended without its changes saved, by a crash or a power cut) is
// offered back with a Yes/No question; Yes applies its changes as unsaved changes of the
// served disk, No discards them. From then on every change is journaled before its reply.
void journalLoaded(const char* path);
// After a save succeeded, to the served file (which may have just become a new one).
void journalSaved();
// The program closes with the operator's consent (changes saved, or not wanted), or the
// operator drops the changes on purpose: nothing is left to recover. Once is enough.
void journalClosed();
