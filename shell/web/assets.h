// The web console's style sheet and script, built into the program (shop networks are often
// offline: nothing is fetched from anywhere else).
#pragma once

struct Asset {
    const char* path; // as requested, "/assets/app.css"
    const char* type; // Content-Type
    const char* body;
};

// The asset at path, or nullptr.
const Asset* findAsset(const char* path);
