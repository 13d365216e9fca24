// The library's C interface: the eight operations, over handle tables that check every handle.
#include <cstdarg>
#include <cstdio>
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

// The reason of this thread's last failed call, for describeLastError.
thread_local char lastReason[FileReasonSize] = "";

// Notes why a call fails; returns its result.
int failing(int result, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(lastReason, sizeof lastReason, format, arguments);
    va_end(arguments);
    return result;
}

int noContext() {
    return failing(ZV_ERROR_HANDLE, "no such context");
}

int argumentFailure(const char* path, int loaderId) {
    if (!hasPath(path))
        return failing(ZV_ERROR_ARGUMENT, "no path given");
    return failing(ZV_ERROR_ARGUMENT, "no format has the loader id %d", loaderId);
}

// Fills disk from the file with the loader; the disk stays empty on failure.
int loadInto(DiskModel& disk, const char* path, int loaderId) {
    const Loader* loader = findLoaderById(loaderId);
    if (loader == nullptr || !hasPath(path))
        return argumentFailure(path, loaderId);
    FileFacts facts;
    char reason[FileReasonSize] = "";
    if (regularFileSize(path, &facts.size, reason, sizeof reason) != ZV_OK ||
        readFileHead(path, facts.head, FileHeadSize, &facts.headLength, reason, sizeof reason) !=
            ZV_OK)
        return failing(ZV_ERROR_IO, "%s", reason);
    // Told apart before the file is read whole; each loader checks the bytes
    // it is then given again, so a file changed in between is refused.
    if (!loader->recognises(facts) || facts.size > SIZE_MAX)
        return failing(ZV_ERROR_FORMAT, "%s: not a %s image", path, loader->name);
    std::vector<uint8_t> bytes(static_cast<size_t>(facts.size));
    if (readFileOfSize(path, bytes.data(), facts.size, reason, sizeof reason) != ZV_OK)
        return failing(ZV_ERROR_IO, "%s", reason);
    const int result = loader->load(bytes.data(), bytes.size(), disk);
    if (result != ZV_OK)
        disk.blocks.clear();
    disk.loaded = result == ZV_OK;
    if (result == ZV_ERROR_FORMAT)
        return failing(result, "%s: not a valid %s image", path, loader->name);
    if (result == ZV_ERROR_MEMORY)
        return failing(result, "loading %s: out of memory", path);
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
        failing(0, "starting the library: out of memory");
        return 0;
    }
}

int releaseContext(ZvContext context) {
    try {
        Tables& t = tables();
        std::lock_guard<std::mutex> hold(t.lock);
        if (!isContext(t, context))
            return noContext();
        t.contexts.erase(context);
        for (auto it = t.disks.begin(); it != t.disks.end();) {
            if (it->second.owner == context)
                it = t.disks.erase(it);
            else
                ++it;
        }
        return ZV_OK;
    } catch (...) {
        return failing(ZV_ERROR_MEMORY, "out of memory");
    }
}

int identifyLoader(ZvContext context, const char* path, int flags) {
    try {
        {
            Tables& t = tables();
            std::lock_guard<std::mutex> hold(t.lock);
            if (!isContext(t, context))
                return noContext();
        }
        if (flags != 0)
            return failing(ZV_ERROR_ARGUMENT, "flags must be 0, not %d", flags);
        if (!hasPath(path))
            return failing(ZV_ERROR_ARGUMENT, "no path given");
        FileFacts facts;
        char reason[FileReasonSize] = "";
        if (regularFileSize(path, &facts.size, reason, sizeof reason) != ZV_OK ||
            readFileHead(path, facts.head, FileHeadSize, &facts.headLength, reason,
                         sizeof reason) != ZV_OK)
            return failing(ZV_ERROR_IO, "%s", reason);
        size_t count = 0;
        const Loader* const* loaders = loaderTable(&count);
        for (size_t i = 0; i < count; ++i)
            if (loaders[i]->recognises(facts))
                return loaders[i]->id;
        return failing(ZV_ERROR_FORMAT, "%s: no format of this library recognises it", path);
    } catch (...) {
        return failing(ZV_ERROR_MEMORY, "out of memory");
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
                result = noContext();
        }
        if (result != ZV_ERROR_HANDLE) {
            std::unique_ptr<DiskModel> model(new DiskModel());
            result = loadInto(*model, path, loaderId);
            std::lock_guard<std::mutex> hold(t.lock);
            // The context may have been released while the file was read.
            if (!isContext(t, context)) {
                result = noContext();
            } else {
                const ZvDisk handle = t.next++;
                t.disks.emplace(handle, DiskEntry{context, std::move(model)});
                disk = handle;
            }
        }
    } catch (...) {
        result = failing(ZV_ERROR_MEMORY, "loading %s: out of memory", hasPath(path) ? path : "");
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
        if (!isContext(t, context))
            return noContext();
        if (it == t.disks.end() || it->second.owner != context)
            return failing(ZV_ERROR_HANDLE, "no such disk in this context");
        t.disks.erase(it);
        return ZV_OK;
    } catch (...) {
        return failing(ZV_ERROR_MEMORY, "out of memory");
    }
}

int exportDisk(ZvContext context, ZvDisk disk, const char* path, int loaderId) {
    try {
        std::vector<uint8_t> bytes;
        {
            Tables& t = tables();
            std::lock_guard<std::mutex> hold(t.lock);
            auto it = t.disks.find(disk);
            if (!isContext(t, context))
                return noContext();
            if (it == t.disks.end() || it->second.owner != context)
                return failing(ZV_ERROR_HANDLE, "no such disk in this context");
            if (!it->second.model->loaded)
                return failing(ZV_ERROR_FAILED_LOAD, "the disk's load failed; it has nothing to "
                                                     "export");
            const Loader* loader = findLoaderById(loaderId);
            if (loader == nullptr || !hasPath(path))
                return argumentFailure(path, loaderId);
            const int encoded = loader->encode(*it->second.model, bytes);
            if (encoded == ZV_ERROR_LAYOUT)
                return failing(encoded, "the disk does not fit the %s format", loader->name);
            if (encoded != ZV_OK)
                return failing(encoded, "encoding the disk as %s failed", loader->name);
        }
        char reason[FileReasonSize] = "";
        if (replaceFile(path, bytes.data(), bytes.size(), reason, sizeof reason) != ZV_OK)
            return failing(ZV_ERROR_IO, "%s", reason);
        return ZV_OK;
    } catch (...) {
        return failing(ZV_ERROR_MEMORY, "exporting to %s: out of memory",
                       hasPath(path) ? path : "");
    }
}

int loaderIdByName(ZvContext context, const char* name) {
    try {
        {
            Tables& t = tables();
            std::lock_guard<std::mutex> hold(t.lock);
            if (!isContext(t, context))
                return noContext();
        }
        const Loader* loader = findLoaderByName(name);
        if (loader != nullptr)
            return loader->id;
        if (name == nullptr)
            return failing(ZV_ERROR_ARGUMENT, "no format name given");
        return failing(ZV_ERROR_ARGUMENT, "no format is named \"%s\"", name);
    } catch (...) {
        return failing(ZV_ERROR_MEMORY, "out of memory");
    }
}

int describeLastError(ZvContext context, char* buffer, int size) {
    try {
        {
            Tables& t = tables();
            std::lock_guard<std::mutex> hold(t.lock);
            if (!isContext(t, context))
                return ZV_ERROR_HANDLE; // the reason asked for stays as it was
        }
        if (buffer == nullptr || size < 1)
            return ZV_ERROR_ARGUMENT;
        std::snprintf(buffer, static_cast<size_t>(size), "%s", lastReason);
        return ZV_OK;
    } catch (...) {
        return ZV_ERROR_MEMORY;
    }
}

} // extern "C"
