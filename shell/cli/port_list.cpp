// The serial devices present on this machine, with their USB description where sysfs has one.
#include "port_list.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
const char* const TtyClass = "/sys/class/tty";
const char* const ById = "/dev/serial/by-id";

std::string readLine(const std::string& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return text;
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, file) != nullptr)
        text = buffer;
    std::fclose(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return std::string();
    return resolved;
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Walks up from the tty's device to the USB device that carries the
// descriptor strings; empty when the port is not on USB.
std::string usbDescription(const std::string& device) {
    std::string dir = realPath(device);
    while (dir.size() > std::strlen("/sys/devices")) {
        if (exists(dir + "/idVendor")) {
            std::string text = readLine(dir + "/manufacturer");
            const std::string product = readLine(dir + "/product");
            if (!product.empty())
                text += (text.empty() ? "" : " ") + product;
            text += (text.empty() ? "[" : " [") + readLine(dir + "/idVendor") + ":" +
                    readLine(dir + "/idProduct") + "]";
            const std::string serial = readLine(dir + "/serial");
            if (!serial.empty())
                text += " serial " + serial;
            return text;
        }
        dir.erase(dir.rfind('/'));
    }
    return std::string();
}

// The driver behind a port that is not on USB, such as serial for a
// motherboard UART; the kernel's generic serial-base layer is skipped.
std::string driverName(const std::string& device) {
    std::string dir = realPath(device);
    while (dir.size() > std::strlen("/sys/devices")) {
        const std::string driver = realPath(dir + "/driver");
        if (!driver.empty() && driver.find("/bus/serial-base/") == std::string::npos)
            return "driver " + driver.substr(driver.rfind('/') + 1);
        dir.erase(dir.rfind('/'));
    }
    return std::string();
}

std::vector<std::string> sortedEntries(const char* path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}
} // namespace

int listSerialPorts(FILE* out) {
    // by-id links name the same devices in a form that survives replugging.
    std::vector<std::pair<std::string, std::string>> aliases;
    for (const std::string& name : sortedEntries(ById)) {
        const std::string link = std::string(ById) + "/" + name;
        aliases.emplace_back(realPath(link), link);
    }

    int listed = 0;
    for (const std::string& name : sortedEntries(TtyClass)) {
        const std::string base = std::string(TtyClass) + "/" + name;
        if (!exists(base + "/device"))
            continue; // virtual terminals, ptmx, consoles
        // Legacy UART slots that probed empty report type 0 (unknown).
        const std::string type = readLine(base + "/type");
        if (!type.empty() && std::atoi(type.c_str()) == 0)
            continue;
        const std::string node = "/dev/" + name;
        if (!exists(node))
            continue;
        std::string line = node;
        std::string description = usbDescription(base + "/device");
        if (description.empty())
            description = driverName(base + "/device");
        if (!description.empty())
            line += "  " + description;
        const std::string resolved = realPath(node);
        for (const auto& alias : aliases) {
            if (alias.first == resolved)
                line += "  " + alias.second;
        }
        std::fprintf(out, "%s\n", line.c_str());
        ++listed;
    }
    return listed;
}
