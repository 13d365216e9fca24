// The library's C interface: the seven operations, over handle tables that check every handle.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "file_access.h"
#include "loader.h"
#include "zorvex.h"

namespace zorvex {

namespace {

// Handles are serial numbers from one counter, never reused, so a released
// handle stays invalid for good and a context handle is never a disk handle.
// They start far from 0 and small integers, the usual made-up values.
constexpr intptr_t FirstHandle = 0x5A0001;

struct DiskEntry {
    ZvContext owner;
    std::unique_ptr<DiskModel> model;
};

// One lock guards both tables. File I/O runs outside it: a load is read
// before its disk is entered, an export is encoded under the lock and
// written after it.
struct Tables {
    std::mutex lock;
    std::set<ZvContext> contexts;
    std::map<ZvDisk, DiskEntry> disks;
    intptr_t next = FirstHandle;
};

Tables& tables() {
    static Tables instance;
    return instance;
}

bool isContext(Tables& t, ZvContext context) {
    return t.contexts.count(context) != 0;
}

bool hasPath(const char* path) {
    return path != nullptr && path[0] != 0;
}

// Fills disk from the file with the loader; the disk stays empty on failure.
int loadInto(DiskModel& disk, const char* path, int loaderId) {
    const Loader* loader = findLoaderById(loaderId);
    if (loader == nullptr || !hasPath(path))
        return ZV_ERROR_ARGUMENT;
    FileFacts facts;
    if (regularFileSize(path, &facts.size) != ZV_OK)
        return ZV_ERROR_IO;
    if (readFileHead(path, facts.head, FileHeadSize, &facts.headLength) != ZV_OK)
        return ZV_ERROR_IO;
    // Told apart before the file is read whole; each loader checks the bytes
    // it is then given again, so a file changed in between is refused.
    if (!loader->recognises(facts) || facts.size > SIZE_MAX)
        return ZV_ERROR_FORMAT;
    std::vector<uint8_t> bytes(static_cast<size_t>(facts.size));
    if (readWholeFile(path, bytes.data(), facts.size) != ZV_OK)
        return ZV_ERROR_IO;
    const int result = loader->load(bytes.data(), bytes.size(), disk);
    if (result != ZV_OK)
        disk.blocks.clear();
    disk.loaded = result == ZV_OK;
    return result;
}

} // namespace

} // namespace zorvex

using namespace zorvex;

// Nothing may leave these functions as an exception: the only one the
// library can meet is running out of memory, reported as such.
extern "C" {

ZvContext createContext(void) {
    try {
        Tables& t = tables();
        std::lock_guard<std::mutex> hold(t.lock);
        const ZvContext context = t.next++;
        t.contexts.insert(context);
        return context;
    } catch (...) {
        return 0;
    }
}

int releaseContext(ZvContext context) {
    try {
        Tables& t = tables();
        std::lock_guard<std::mutex> hold(t.lock);
        if (!isContext(t, context))
            return ZV_ERROR_HANDLE;
        t.contexts.erase(context);
        for (auto it = t.disks.begin(); it != t.disks.end();) {
            if (it->second.owner == context)
                it = t.disks.erase(it);
            else
                ++it;
        }
        return ZV_OK;
    } catch (...) {
        return ZV_ERROR_MEMORY;
    }
}

int identifyLoader(ZvContext context, const char* path, int flags) {
    try {
        {
            Tables& t = tables();
            std::lock_guard<std::mutex> hold(t.lock);
            if (!isContext(t, context))
                return ZV_ERROR_HANDLE;
        }
        if (flags != 0 || !hasPath(path))
            return ZV_ERROR_ARGUMENT;
        FileFacts facts;
        if (regularFileSize(path, &facts.size) != ZV_OK ||
            readFileHead(path, facts.head, FileHeadSize, &facts.headLength) != ZV_OK)
            return ZV_ERROR_IO;
        size_t count = 0;
        const Loader* const* loaders = loaderTable(&count);
        for (size_t i = 0; i < count; ++i)
            if (loaders[i]->recognises(facts))
                return loaders[i]->id;
        return ZV_ERROR_FORMAT;
    } catch (...) {
        return ZV_ERROR_MEMORY;
    }
}

ZvDisk loadDisk(ZvContext context, const char* path, int loaderId, int* status) {
    int result = ZV_ERROR_MEMORY;
    ZvDisk disk = 0;
    try {
        Tables& t = tables();
        {
            std::lock_guard<std::mutex> hold(t.lock);
            if (!isContext(t, context))
                result = ZV_ERROR_HANDLE;
        }
        if (result != ZV_ERROR_HANDLE) {
            std::unique_ptr<DiskModel> model(new DiskModel());
            result = loadInto(*model, path, loaderId);
            std::lock_guard<std::mutex> hold(t.lock);
            // The context may have been released while the file was read.
            if (!isContext(t, context)) {
                result = ZV_ERROR_HANDLE;
            } else {
                const ZvDisk handle = t.next++;
                t.disks.emplace(handle, DiskEntry{context, std::move(model)});
                disk = handle;
            }
        }
    } catch (...) {
        result = ZV_ERROR_MEMORY;
        disk = 0;
    }
    if (status != nullptr)
        *status = result;
    return disk;
}

int releaseDisk(ZvContext context, ZvDisk disk) {
    try {
        Tables& t = tables();
        std::lock_guard<std::mutex> hold(t.lock);
        auto it = t.disks.find(disk);
        if (!isContext(t, context) || it == t.disks.end() || it->second.owner != context)
            return ZV_ERROR_HANDLE;
        t.disks.erase(it);
        return ZV_OK;
    } catch (...) {
        return ZV_ERROR_MEMORY;
    }
}

int exportDisk(ZvContext context, ZvDisk disk, const char* path, int loaderId) {
    try {
        std::vector<uint8_t> bytes;
        {
            Tables& t = tables();
            std::lock_guard<std::mutex> hold(t.lock);
            auto it = t.disks.find(disk);
            if (!isContext(t, context) || it == t.disks.end() || it->second.owner != context)
                return ZV_ERROR_HANDLE;
            if (!it->second.model->loaded)
                return ZV_ERROR_FAILED_LOAD;
            const Loader* loader = findLoaderById(loaderId);
            if (loader == nullptr || !hasPath(path))
                return ZV_ERROR_ARGUMENT;
            const int encoded = loader->encode(*it->second.model, bytes);
            if (encoded != ZV_OK)
                return encoded;
        }
        return replaceFile(path, bytes.data(), bytes.size());
    } catch (...) {
        return ZV_ERROR_MEMORY;
    }
}

int loaderIdByName(ZvContext context, const char* name) {
    try {
        {
            Tables& t = tables();
            std::lock_guard<std::mutex> hold(t.lock);
            if (!isContext(t, context))
                return ZV_ERROR_HANDLE;
        }
        const Loader* loader = findLoaderByName(name);
        return loader != nullptr ? loader->id : ZV_ERROR_ARGUMENT;
    } catch (...) {
        return ZV_ERROR_MEMORY;
    }
}

} // extern "C"
