// The file-name part of a path, as image names are shown and recorded.
#pragma once

// The part of path behind its last '/', '\' or ':' (all of it when there is none).
inline const char* fileNamePart(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != 0; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':')
            name = p + 1;
    }
    return name;
}
