// The registry of image formats: one table, one entry per loaders/<format>.cpp.
#include <cstring>

#include "../loader.h"

namespace zorvex {

namespace {
// A format told by its magic goes before those told by size alone.
const Loader* const registry[] = {
    &blocksLoader,
    &arburgLoader,
};
} // namespace

const Loader* const* loaderTable(size_t* count) {
    *count = sizeof registry / sizeof registry[0];
    return registry;
}

const Loader* findLoaderById(int id) {
    for (const Loader* loader : registry)
        if (loader->id == id)
            return loader;
    return nullptr;
}

const Loader* findLoaderByName(const char* name) {
    if (name == nullptr)
        return nullptr;
    for (const Loader* loader : registry)
        if (std::strcmp(loader->name, name) == 0)
            return loader;
    return nullptr;
}

} // namespace zorvex
