// The served disk in the dialog program: kept by the keeping layer, its words shown in the
// status line and in message boxes, its questions asked with Yes/No boxes.
#pragma once

class DiskKeeper;

// After the unit is made: the keepers of the disk served and of the image about to be.
void startKeeping();
// The keeper of the disk served now; null when the unit could not be made.
DiskKeeper* servedKeeper();

// A drop (or the image named at start): claims path's file first, so that an image another
// program holds is refused while the disk served now stays served; then saves a modified disk,
// loads path, asks about a journal an earlier run left, and serves it.
void takeImageFile(const char* path);
// "Loading error !" for a file not even tried (its path does not fit), with the reason in a
// message box.
void tellLoadingError(const char* what, const char* reason);

// Saves the served disk over its file: "Saving NAME...", then "Disk changes saved..." or
// "Saving error !". quiet: no "Disk changes saved..." (a drop goes on to "Loading ...").
bool saveServedDisk(bool quiet);
// Why the last save failed.
const char* saveFailureReason();

// Ends the keeping: the journal goes when nothing is unsaved, the lock goes.
void endKeeping();
