// Keeping a controller's changes: the save with its fallbacks and the questions that guard them.
#pragma once

// How the file dialog names the image library's lossless format.
constexpr const char* LosslessFormatTitle = "Lossless VESTRAN disk";

// Saves the served disk over its file, with "Saving %s..." and then "Disk changes saved..." or
// "Saving error !". The operator is there (asking): a failed save's reason comes in a box, as a
// failed load's does, and for a disk its format cannot hold the question offers a new file of
// the lossless format, which is then served. True when the changes are written somewhere.
bool saveLoadedImage(bool asking);
// Closing the window: with changes unsaved, asks whether to save them. True when the window
// may close (saved, or not wanted); false keeps it, the disk still served.
bool mayClose();
// Before a drop of droppedPath over a modified disk: saves, and when that fails asks whether to
// load the dropped file anyway. True when the load may go ahead.
bool dropChangesFor(const char* droppedPath);
// The Windows session ends (ending) or asks whether it may: saves without a question. When
// that fails, the changes are kept beside the image in a new file of the lossless format.
void saveAtSessionEnd(bool ending);
