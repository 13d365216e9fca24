// Earlier versions of an image, kept beside it in <image>.backups/ before each save replaces it.
#pragma once

#include <ctime>
#include <string>

// The time at, in UTC, as backups and rescue files carry it in their names: YYYYMMDD-HHMMSS.
std::string utcStamp(std::time_t at);

// Keeps the file at image as it is now as the newest backup, named after the
// time at (UTC): <image>.backups/<stem>-YYYYMMDD-HHMMSS[-n].<ext>. A hard
// link where the file system allows (the save then replaces the image by a
// new file, so the link keeps the old one at no cost), else a copy. Then
// removes the oldest backups beyond keep. 0 with the backup's path in made;
// -1 with the reason (OS text and path) in error, nothing half made left.
int makeBackup(const std::string& image, int keep, std::time_t at, std::string& made,
               std::string& error);
