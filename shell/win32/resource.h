// Resource and control identifiers shared by the resource script and the program.
#pragma once

#define IDD_CONTROL 105
#define IDB_LOGO 119
#define IDI_VESTRAN 500

#define IDC_DISK_LOADED 1000
#define IDC_WRITE_CHANGE 1059
#define IDC_SET_PORT 1061
#define IDC_STATUS 1062
#define IDC_PORT_LIST 1063
