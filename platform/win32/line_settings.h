// The fixed line settings of the COM port (9600 baud, 8E1, no flow control, DTR and RTS off).
#pragma once

#include <windows.h>

// Fills dcb from the mode string and clears every flow-control flag; false when
// the platform cannot parse the mode string (dcb is then only partly filled).
bool fillLineSettings(DCB* dcb);

// The mode string handed to BuildCommDCBA.
extern const char* const LineModeString;
