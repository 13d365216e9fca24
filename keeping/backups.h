// Backups of an image in IMAGE.backups/, one before each save: names, which stay, making one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How many backups stay, in the manner of borg/restic prune. The rules add
// up: a backup stays when any one of them keeps it, and the backup just made
// always stays.
struct BackupKeeping {
    int last = 10;   // the newest N by sequence
    int hourly = 24; // the first of each of the N most recent UTC hours that have one
    int daily = 30;  // the first of each of the N most recent UTC days that have one
};

// A sequence takes at least this many digits in a name, more once it outgrows them.
constexpr int BackupSequenceDigits = 6;
// The largest image a backup is made of.
constexpr size_t MaxBackupBytes = 64u << 20;

// Where an image's backups go and what their names are made of: disk.img
// gives the folder disk.img.backups, the stem "disk" and the extension ".img"
// (a leading dot, as in ".disk", belongs to the stem).
struct BackupNaming {
    std::string folder;
    std::string stem;
    std::string extension;
    // Files that go with each backup, named as it with this ending in place of
    // its extension (".check.json"): made after it, removed with it.
    std::vector<std::string> companions;
};
BackupNaming backupNamingOf(const std::string& image);

// One backup, as its name tells it. Names are
//   <stem>-<sequence>-YYYYMMDD-HHMMSS<extension>   disk-000042-20261224-103000.img
// or, for the backup made before a save that erased (a Format, a Delete
// Program, a Write Block of a directory block), with a mark before the extension:
//   <stem>-<sequence>-YYYYMMDD-HHMMSS-before-erase<extension>
// and, as 1.2.0 made them, without a sequence and with -n for a second one
// within a second:
//   <stem>-YYYYMMDD-HHMMSS[-n]<extension>          disk-20261222-061500-1.img
struct BackupName {
    std::string name;     // in the backup folder
    int64_t sequence = 0; // 0 for a name of 1.2.0
    std::string stamp;    // YYYYMMDD-HHMMSS, UTC
    int64_t repeat = 0;   // 1.2.0's -n; 0 when there is none
    bool beforeErase = false; // made before a save that erased: kept for keep-daily days
};

// The mark of a backup made before a save that erased, as its name carries it.
constexpr const char* BackupBeforeEraseMark = "-before-erase";

// The time, in UTC, as backups and rescue files carry it in their names: YYYYMMDD-HHMMSS.
std::string utcStamp(int64_t utcSeconds);

std::string backupName(const BackupNaming& naming, int64_t sequence, int64_t utcSeconds,
                       bool beforeErase = false);
// Reads a name found in the backup folder; false for anything else there.
bool parseBackupName(const BackupNaming& naming, const std::string& name, BackupName& out);
// What a backup cut short by a kill leaves in the folder: the durable
// writer's temporary file of a backup's name (".NAME.tmp-PID-N").
bool backupLeftover(const BackupNaming& naming, const std::string& name);
// Order of age, by sequence alone: the names of 1.2.0 (sequence 0) come
// first, among themselves by stamp and -n. Never by the clock otherwise,
// since the clock may have been set back between two saves.
bool backupOlder(const BackupName& a, const BackupName& b);

// Names of the backups that stay and of those to remove, each oldest first.
struct BackupPrune {
    std::vector<std::string> kept;
    std::vector<std::string> removed;
};
// Which of backups stay under keeping; justMade (a name among them) always does, and so does
// each backup made before an erase while its day is among the keeping.daily latest days that
// have backups (by sequence, as the other rules), whatever the other rules say: the disk from
// before a mistaken Format stays for at least that many days.
BackupPrune pruneBackups(std::vector<BackupName> backups, const BackupKeeping& keeping,
                         const std::string& justMade);

// What making a backup did.
struct BackupReport {
    std::string made;                   // the backup's path; empty when none was made
    std::string error;                  // why none was made: the step, the path, the system's text
    std::vector<std::string> removed;   // paths of the backups pruned
    std::vector<std::string> leftovers; // half-made backups of a stopped run, removed
    std::vector<std::string> warnings;  // what went wrong but left the backup made
};

// Keeps the file at image as it is now as the newest backup: a copy, never a
// link (a backup never shares its file with a live name), that takes its name
// only when whole and while the name is free, followed by a sync of the
// folder. nowUtcSeconds stamps the name; the sequence is one above the
// highest in the folder. Half-made backups that a killed run left there go
// first (the caller is the one process that backs the image up). Then
// removes what keeping no longer keeps; a removal that fails is a warning.
// 0 when the backup was made (with its path in report.made); -1 with the
// reason in report.error, when the save that follows goes ahead without
// one. A backup whose folder could not be synced is made but removes
// nothing (a warning says so).
// beforeErase marks the backup as made before a save that erased.
int makeBackup(const std::string& image, const BackupKeeping& keeping, int64_t nowUtcSeconds,
               BackupReport& report, bool beforeErase = false);
// Gives the backup at path (one of naming's, without companions: a keeper's)
// the mark of a backup made before an erase, when it has none; marked gets its
// path. 0, or -1 with the reason.
int markBackupBeforeErase(const BackupNaming& naming, const std::string& path, std::string& marked,
                          char* error, size_t errorSize);

// A companion file's bytes, by the ending of its name.
struct BackupCompanion {
    std::string ending;
    std::vector<uint8_t> bytes;
};
// What the companions are made of, asked once the backup (at path) is made.
using CompanionMaker = void (*)(const std::string& backupPath, std::vector<BackupCompanion>& out,
                                void* context);

// The same for bytes already in hand, in any folder (made when missing),
// another program's files there left alone: bytes become the newest backup
// of naming, then the companions maker gives (when given) are written beside
// it, then keeping prunes the backups, each with its companions. Half-made
// files of this naming are removed only when the process that wrote them is
// gone. A companion that cannot be written is a warning.
int storeBackup(const BackupNaming& naming, const std::vector<uint8_t>& bytes,
                const BackupKeeping& keeping, int64_t nowUtcSeconds, BackupReport& report,
                CompanionMaker companions = nullptr, void* context = nullptr,
                bool beforeErase = false);

// The companion's name of a backup's name: the extension replaced by ending.
std::string companionName(const BackupNaming& naming, const std::string& backup,
                          const std::string& ending);
