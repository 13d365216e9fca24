// Backups of an image in IMAGE.backups/, one before each save: names, which stay, making one.
#include "backups.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "image/file_name.h"
#include "platform/durable_file.h"
#include "platform/file_system.h"

namespace {

constexpr int64_t SecondsPerDay = 86400;
constexpr size_t StampLength = 15;   // YYYYMMDD-HHMMSS
constexpr size_t HourKeyLength = 11; // YYYYMMDD-HH
constexpr size_t DayKeyLength = 8;   // YYYYMMDD
// Eighteen digits reach at most 999999999999999999, which int64_t holds, while nineteen might not.
// parseBackupName checks this bound and the one below before it calls numberOf, which has no
// overflow check of its own.
constexpr size_t MaxSequenceDigits = 18;
constexpr size_t MaxRepeatDigits = 9;
// Names tried when others take them meanwhile, before giving up.
constexpr int NameAttempts = 1000;

// Rounds toward minus infinity where C++ division rounds toward zero, so times before 1970 land on
// the right day: -1 / 86400 is 0, 0 is greater than -1, and the result becomes -1. This holds for
// a positive divisor only.
int64_t floorDivide(int64_t value, int64_t by) {
    const int64_t quotient = value / by;
    return quotient * by > value ? quotient - 1 : quotient;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and
// back (H. Hinnant's algorithms: eras of 400 years starting in March).
int64_t daysFromCivil(int64_t year, int month, int day) {
    // January and February are counted with the year before, so a leap day is the last day of its
    // shifted year and moves no other month.
    year -= month <= 2;
    const int64_t era = floorDivide(year, 400);
    const int64_t yearOfEra = year - era * 400;
    // March is month 0 here and February month 11; (153 * m + 2) / 5 is the number of days before
    // month m: 0 for March, 31 for April, 61 for May.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years always has 146097 days, and 719468 days lie between 0000-03-01 and
    // 1970-01-01, which makes the latter day 0.
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of daysFromCivil. Day 0 becomes 719468, that is era 4 and day 135080 of it, year 369
// of the era, day 306 of the shifted year, shifted month 10: 1 January, and 369 + 1600 + 1 gives
// 1970.
void civilFromDays(int64_t days, int64_t& year, int& month, int& day) {
    days += 719468;
    const int64_t era = floorDivide(days, 146097);
    const int64_t dayOfEra = days - era * 146097;
    // The leap days passed so far are taken out before dividing by 365; without that, the last
    // days of an era's later years would count into the following year.
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    year = yearOfEra + era * 400 + (month <= 2);
}

// Signs, spaces and the empty string are refused, so numberOf can turn what passes into a number
// without further checks.
bool allDigits(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

int64_t numberOf(const std::string& digits) {
    int64_t value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// A stamp that names a real moment: the one utcStamp gives for it.
bool validStamp(const std::string& date, const std::string& time) {
    // The substr offsets rely on the caller having checked for eight digits of date and six of
    // time.
    const int64_t year = numberOf(date.substr(0, 4));
    const int month = static_cast<int>(numberOf(date.substr(4, 2)));
    const int day = static_cast<int>(numberOf(date.substr(6, 2)));
    const int hour = static_cast<int>(numberOf(time.substr(0, 2)));
    const int minute = static_cast<int>(numberOf(time.substr(2, 2)));
    const int second = static_cast<int>(numberOf(time.substr(4, 2)));
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return false;
    // Converting there and back finds days the month does not have: 20240231 counts on to 2 March,
    // utcStamp gives 20240302, and the comparison fails. The range check above only has to keep
    // the month and the other fields within what the arithmetic is made for.
    const int64_t at =
        daysFromCivil(year, month, day) * SecondsPerDay + hour * 3600 + minute * 60 + second;
    return utcStamp(at) == date + "-" + time;
}

std::vector<std::string> splitAtDashes(const std::string& text) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t dash = text.find('-', from);
        // At the last part dash is npos, and npos - from is still longer than any rest, so substr
        // takes all that remains. Two dashes in a row give an empty part, which allDigits then
        // refuses.
        parts.push_back(text.substr(from, dash - from));
        if (dash == std::string::npos)
            return parts;
        from = dash + 1;
    }
}

// Keeps, for each of the newest count periods (a period being the stamps
// that share their first keyLength characters), its oldest backup. The
// periods are ranked by their newest backup, by sequence, so a clock set back
// cannot make the period of the latest saves look old.
void keepFirstOfPeriods(const std::vector<BackupName>& sorted, size_t keyLength, int count,
                        std::vector<bool>& keep) {
    // Both fields are indexes into sorted, which must be ordered oldest first: the first index met
    // for a key is the period's oldest and each later one replaces its newest.
    struct Period {
        size_t oldest;
        size_t newest;
    };
    std::map<std::string, Period> periods;
    for (size_t i = 0; i < sorted.size(); ++i) {
        const std::string key = sorted[i].stamp.substr(0, keyLength);
        auto found = periods.find(key);
        if (found == periods.end())
            periods.emplace(key, Period{i, i});
        else
            found->second.newest = i;
    }
    std::vector<Period> ranked;
    for (const auto& entry : periods)
        ranked.push_back(entry.second);
    std::sort(ranked.begin(), ranked.end(),
              [](const Period& a, const Period& b) { return a.newest > b.newest; });
    // Only sets entries to true, so the hourly and daily passes add to what is kept already and
    // their order does not matter. A negative count keeps nothing, and a count above the number of
    // periods keeps the oldest of each.
    for (size_t i = 0; i < ranked.size() && i < static_cast<size_t>(std::max(count, 0)); ++i)
        keep[ranked[i].oldest] = true;
}

// Keeps each backup made before an erase whose day is among the newest count
// days that have backups, ranked as keepFirstOfPeriods ranks them.
void keepMarkedOfDays(const std::vector<BackupName>& sorted, int count, std::vector<bool>& keep) {
    std::map<std::string, size_t> newest; // day: its newest backup
    for (size_t i = 0; i < sorted.size(); ++i)
        newest[sorted[i].stamp.substr(0, DayKeyLength)] = i;
    std::vector<std::pair<size_t, std::string>> ranked;
    for (const auto& entry : newest)
        ranked.emplace_back(entry.second, entry.first);
    std::sort(ranked.begin(), ranked.end(),
              [](const std::pair<size_t, std::string>& a, const std::pair<size_t, std::string>& b) {
                  return a.first > b.first;
              });
    std::map<std::string, bool> recent;
    for (size_t i = 0; i < ranked.size() && i < static_cast<size_t>(std::max(count, 0)); ++i)
        recent[ranked[i].second] = true;
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i].beforeErase && recent.count(sorted[i].stamp.substr(0, DayKeyLength)) > 0)
            keep[i] = true;
    }
}

} // namespace

bool backupLeftover(const BackupNaming& naming, const std::string& name) {
    if (durableTemporaryWriter(name.c_str()) == 0)
        return false;
    // The last mark is the writer's own, so a file name that happens to contain the mark is still
    // cut in the right place. Position 1 skips the leading dot.
    const size_t mark = name.rfind(DurableTemporaryMark);
    BackupName backup;
    return parseBackupName(naming, name.substr(1, mark - 1), backup);
}

BackupNaming backupNamingOf(const std::string& image) {
    BackupNaming naming;
    naming.folder = image + ".backups";
    const std::string fileName = fileNamePart(image.c_str());
    const size_t dot = fileName.find_last_of('.');
    // Only the last dot counts: disk.tar.gz has the stem "disk.tar" and the extension ".gz".
    // Without a dot the extension stays empty and the whole name is the stem.
    if (dot != std::string::npos && dot > 0) {
        naming.stem = fileName.substr(0, dot);
        naming.extension = fileName.substr(dot);
    } else {
        naming.stem = fileName;
    }
    return naming;
}

std::string utcStamp(int64_t utcSeconds) {
    // Floor division keeps the second of the day between 0 and 86399 for negative times too: -1
    // gives day -1 and second 86399, which is 19691231-235959.
    const int64_t days = floorDivide(utcSeconds, SecondsPerDay);
    const int64_t second = utcSeconds - days * SecondsPerDay;
    int64_t year;
    int month;
    int day;
    civilFromDays(days, year, month, day);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04lld%02d%02d-%02d%02d%02d", static_cast<long long>(year),
                  month, day, static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                  static_cast<int>(second % 60));
    return stamp;
}

std::string backupName(const BackupNaming& naming, int64_t sequence, int64_t utcSeconds,
                       bool beforeErase) {
    char number[32];
    std::snprintf(number, sizeof number, "%0*lld", BackupSequenceDigits,
                  static_cast<long long>(sequence));
    return naming.stem + "-" + number + "-" + utcStamp(utcSeconds) +
           (beforeErase ? BackupBeforeEraseMark : "") + naming.extension;
}

bool parseBackupName(const BackupNaming& naming, const std::string& name, BackupName& out) {
    const size_t head = naming.stem.size() + 1;
    size_t tail = naming.extension.size();
    if (name.size() < head + tail + StampLength || name.compare(0, head - 1, naming.stem) != 0 ||
        name[head - 1] != '-' || name.compare(name.size() - tail, tail, naming.extension) != 0)
        return false;
    const std::string mark = BackupBeforeEraseMark;
    const bool beforeErase = name.size() >= head + tail + StampLength + mark.size() &&
                             name.compare(name.size() - tail - mark.size(), mark.size(), mark) == 0;
    if (beforeErase)
        tail += mark.size();
    const std::vector<std::string> parts =
        splitAtDashes(name.substr(head, name.size() - head - tail));
    for (const std::string& part : parts) {
        if (!allDigits(part))
            return false;
    }
    BackupName read;
    read.name = name;
    if (parts.size() == 3 && parts[0].size() >= BackupSequenceDigits &&
        parts[0].size() <= MaxSequenceDigits && parts[1].size() == 8 && parts[2].size() == 6) {
        read.sequence = numberOf(parts[0]);
        if (read.sequence == 0 || !validStamp(parts[1], parts[2]))
            return false;
        read.stamp = parts[1] + "-" + parts[2];
    } else if (!beforeErase && (parts.size() == 2 || parts.size() == 3) &&
               parts[0].size() == 8 && parts[1].size() == 6) {
        if (parts.size() == 3) {
            if (parts[2].size() > MaxRepeatDigits)
                return false;
            read.repeat = numberOf(parts[2]);
        }
        if (!validStamp(parts[0], parts[1]))
            return false;
        read.stamp = parts[0] + "-" + parts[1];
    } else {
        return false;
    }
    read.beforeErase = beforeErase;
    out = read;
    return true;
}

bool backupOlder(const BackupName& a, const BackupName& b) {
    if (a.sequence != b.sequence)
        return a.sequence < b.sequence;
    // Only the names of 1.2.0 share a sequence; a copy made by hand is put in order too.
    if (a.stamp != b.stamp)
        return a.stamp < b.stamp;
    if (a.repeat != b.repeat)
        return a.repeat < b.repeat;
    // The full name settles what is left, as with -1 and -01, which both read as repeat 1.
    // Different names thus never compare equal, and the sorted order does not depend on how the
    // folder was listed.
    return a.name < b.name;
}

BackupPrune pruneBackups(std::vector<BackupName> backups, const BackupKeeping& keeping,
                         const std::string& justMade) {
    std::sort(backups.begin(), backups.end(), backupOlder);
    std::vector<bool> keep(backups.size(), false);
    for (size_t i = 0; i < backups.size(); ++i) {
        if (backups[i].name == justMade)
            keep[i] = true;
        if (i + static_cast<size_t>(std::max(keeping.last, 0)) >= backups.size())
            keep[i] = true;
    }
    // Unlike borg, which keeps the last backup of each hour and day, this
    // keeps the first. A Format followed by any number of saves within one
    // hour would otherwise leave none of that hour from before it, once
    // keep-last is used up; the first backup of the hour of the first save
    // after a Format always holds the disk from before it. So that disk stays
    // for as long as the hour is among the newest, and then the day.
    keepFirstOfPeriods(backups, HourKeyLength, keeping.hourly, keep);
    keepFirstOfPeriods(backups, DayKeyLength, keeping.daily, keep);
    // The first of the hour is the backup before the hour's first save, not
    // before the Format when a save came earlier in that hour: the backup
    // made before the erase is kept by a rule of its own, for as many days.
    keepMarkedOfDays(backups, keeping.daily, keep);

    BackupPrune prune;
    for (size_t i = 0; i < backups.size(); ++i)
        (keep[i] ? prune.kept : prune.removed).push_back(backups[i].name);
    return prune;
}

int makeBackup(const std::string& image, const BackupKeeping& keeping, int64_t nowUtcSeconds,
               BackupReport& report, bool beforeErase) {
    report = BackupReport();
    char error[FileErrorSize] = "";
    std::vector<uint8_t> bytes;
    if (readWholeFile(image.c_str(), MaxBackupBytes, bytes, error, sizeof error) != 0) {
        report.error = error;
        return -1;
    }
    return storeBackup(backupNamingOf(image), bytes, keeping, nowUtcSeconds, report, nullptr,
                       nullptr, beforeErase);
}

int markBackupBeforeErase(const BackupNaming& naming, const std::string& path, std::string& marked,
                          char* error, size_t errorSize) {
    BackupName backup;
    const std::string name = fileNamePart(path.c_str());
    if (!parseBackupName(naming, name, backup) || backup.sequence == 0) {
        std::snprintf(error, errorSize, "%s: not a backup that can be marked", path.c_str());
        return -1;
    }
    marked = path;
    if (backup.beforeErase)
        return 0;
    marked = joinPath(folderOfPath(path), name.substr(0, name.size() - naming.extension.size()) +
                                              BackupBeforeEraseMark + naming.extension);
    return durableRename(path.c_str(), marked.c_str(), error, errorSize);
}

std::string companionName(const BackupNaming& naming, const std::string& backup,
                          const std::string& ending) {
    // The backup's name must end in the naming's extension, since only its length is cut off:
    // disk-000042-20261224-103000.img with ".check.json" becomes
    // disk-000042-20261224-103000.check.json.
    return backup.substr(0, backup.size() - naming.extension.size()) + ending;
}

namespace {
// A name the naming makes: a backup, or one of its companions.
bool ownName(const BackupNaming& naming, const std::string& name) {
    BackupName backup;
    if (parseBackupName(naming, name, backup))
        return true;
    for (const std::string& ending : naming.companions) {
        if (name.size() <= ending.size() ||
            name.compare(name.size() - ending.size(), ending.size(), ending) != 0)
            continue;
        // Undoes companionName: the ending is swapped back for the extension, and the result must
        // parse as a backup's name. The length check above leaves at least one character before
        // the ending.
        const std::string asBackup = name.substr(0, name.size() - ending.size()) + naming.extension;
        if (parseBackupName(naming, asBackup, backup))
            return true;
    }
    return false;
}
} // namespace

int storeBackup(const BackupNaming& naming, const std::vector<uint8_t>& bytes,
                const BackupKeeping& keeping, int64_t nowUtcSeconds, BackupReport& report,
                CompanionMaker companions, void* context, bool beforeErase) {
    report = BackupReport();
    char error[FileErrorSize] = "";
    if (makeFolder(naming.folder.c_str(), error, sizeof error) != 0) {
        report.error = error;
        return -1;
    }
    std::vector<std::string> names;
    if (listFolder(naming.folder.c_str(), names, error, sizeof error) != 0) {
        report.error = error;
        return -1;
    }
    std::vector<BackupName> found;
    int64_t highest = 0;
    for (const std::string& name : names) {
        BackupName backup;
        if (parseBackupName(naming, name, backup)) {
            found.push_back(backup);
            highest = std::max(highest, backup.sequence);
            continue;
        }
        const long writer = durableTemporaryWriter(name.c_str());
        if (writer == 0)
            continue;
        const size_t mark = name.rfind(DurableTemporaryMark);
        // A temporary of a run still going (a second backup of the same unit
        // started by hand) is its own, not a leftover.
        if (!ownName(naming, name.substr(1, mark - 1)) ||
            (writer != thisProcessId() && processAlive(writer)))
            continue;
        const std::string path = joinPath(naming.folder, name);
        if (durableRemove(path.c_str(), error, sizeof error) == 0)
            report.leftovers.push_back(path);
        else
            report.warnings.push_back(error);
    }

    DurableWrite how;
    how.mode = DurableCreate;
    BackupName made;
    int result = DurableExists;
    for (int attempt = 0; attempt < NameAttempts && result == DurableExists; ++attempt) {
        made.sequence = highest + 1 + attempt;
        made.stamp = utcStamp(nowUtcSeconds);
        made.beforeErase = beforeErase;
        made.name = backupName(naming, made.sequence, nowUtcSeconds, beforeErase);
        const std::string path = joinPath(naming.folder, made.name);
        result = durableWrite(path.c_str(), bytes.data(), bytes.size(), how, error, sizeof error);
        if (result == DurableDone || result == DurableUnsynced)
            report.made = path;
    }
    if (result == DurableExists) {
        std::snprintf(error, sizeof error, "naming a backup in %s: %d names in a row were taken",
                      naming.folder.c_str(), NameAttempts);
        report.error = error;
        return -1;
    }
    if (result == DurableFailed) {
        report.error = error;
        return -1;
    }
    if (companions != nullptr) {
        std::vector<BackupCompanion> extra;
        companions(report.made, extra, context);
        for (const BackupCompanion& companion : extra) {
            const std::string path =
                joinPath(naming.folder, companionName(naming, made.name, companion.ending));
            DurableWrite replace;
            replace.mode = DurableReplace;
            if (durableWrite(path.c_str(), companion.bytes.data(), companion.bytes.size(), replace,
                             error, sizeof error) != DurableDone)
                report.warnings.push_back(error);
        }
    }
    if (result == DurableUnsynced) {
        // Removing older ones now could leave none at all after a power cut.
        report.warnings.push_back(std::string(error) + "; no older backup removed");
        return 0;
    }

    found.push_back(made);
    for (const std::string& name : pruneBackups(found, keeping, made.name).removed) {
        const std::string path = joinPath(naming.folder, name);
        if (durableRemove(path.c_str(), error, sizeof error) == 0)
            report.removed.push_back(path);
        else
            report.warnings.push_back(error);
        for (const std::string& ending : naming.companions) {
            const std::string companion = joinPath(naming.folder, companionName(naming, name, ending));
            FileFacts facts;
            if (fileFacts(companion.c_str(), facts, error, sizeof error) == 0 &&
                facts.kind == FileMissing)
                continue;
            if (durableRemove(companion.c_str(), error, sizeof error) == 0)
                report.removed.push_back(companion);
            else
                report.warnings.push_back(error);
        }
    }
    return 0;
}
