// The runtime folders of control sockets: the order each side tries them in, and the check of the
// user's private folder on real folders, links and files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/runtime_folder.h"

namespace {

// The index ties everything together: entry i here goes with argument i of the constructor,
// saved_[i] and had_[i].
const char* const Variables[] = {"VESTRAN_RUNTIME_DIR", "RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR"};

// Sets the three variables for one case (nullptr: unset) and puts them back afterwards.
class Environment {
  public:
    // Each old value is copied into a string before the variable is changed, because the pointer
    // from getenv may no longer hold once setenv or unsetenv has run.
    Environment(const char* chosen, const char* systemd, const char* user) {
        const char* values[] = {chosen, systemd, user};
        for (int i = 0; i < 3; ++i) {
            const char* old = std::getenv(Variables[i]);
            saved_[i] = old != nullptr ? old : "";
            // Tells a variable that was unset from one set to an empty string, since saved_ is
            // empty in both cases and the destructor has to restore the difference.
            had_[i] = old != nullptr;
            if (values[i] != nullptr)
                setenv(Variables[i], values[i], 1);
            else
                unsetenv(Variables[i]);
        }
    }
    ~Environment() {
        for (int i = 0; i < 3; ++i) {
            if (had_[i])
                setenv(Variables[i], saved_[i].c_str(), 1);
            else
                unsetenv(Variables[i]);
        }
    }

  private:
    std::string saved_[3];
    bool had_[3] = {};
};

// Joins the folders with single spaces and marks personal ones, so one string comparison checks
// paths, order and flags together. A shared /run/a followed by a personal /tmp/b becomes "/run/a
// /tmp/b(own)".
std::string shown(const std::vector<RuntimeFolder>& folders) {
    std::string text;
    for (const RuntimeFolder& folder : folders)
        text += (text.empty() ? "" : " ") + folder.path + (folder.personal ? "(own)" : "");
    return text;
}

// TMPDIR counts only as an absolute path; unset, empty or relative values fall back to /tmp. An
// empty result means the folder could not be made, and the caller must check for it.
std::string temporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") +
                          "/runtime-folder-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
    // The folder it makes has mode 0700.
    if (mkdtemp(&pattern[0]) == nullptr)
        return std::string();
    return pattern;
}

} // namespace

TEST(RuntimeFolders, OrderOnEachSide) {
    const std::string own = "/tmp/vestran-" + std::to_string(static_cast<unsigned long>(geteuid())) +
                            "(own)";
    // A chosen folder stands alone and loses its trailing slash. Otherwise the service takes the
    // first entry of the systemd value, so "/run/vestran:/run/other" gives /run/vestran, while the
    // tool lists /run/vestran whatever that value is. The folder under /tmp named after the
    // effective uid comes last for both.
    struct Case {
        const char* chosen;
        const char* systemd;
        const char* user;
        std::string service;
        std::string tool;
    };
    // clang-format off
    const Case cases[] = {
        {"/t/run", "/run/vestran", "/run/user/7", "/t/run", "/t/run"},
        {"/t/run/", nullptr, nullptr, "/t/run", "/t/run"},
        {nullptr, "/run/vestran", "/run/user/7",
         "/run/vestran /run/user/7/vestran(own) " + own,
         "/run/vestran /run/user/7/vestran(own) " + own},
        {nullptr, "/run/vestran:/run/other", nullptr, "/run/vestran " + own,
         "/run/vestran " + own},
        {nullptr, "/run/x/", nullptr, "/run/x " + own, "/run/vestran " + own},
        {nullptr, nullptr, "/run/user/7/", "/run/user/7/vestran(own) " + own,
         "/run/vestran /run/user/7/vestran(own) " + own},
        {nullptr, nullptr, nullptr, own, "/run/vestran " + own},
        {"", "", "", own, "/run/vestran " + own},          // empty counts as unset
        {nullptr, nullptr, "relative", own, "/run/vestran " + own},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so the real environment is back before the next case
        // saves it again.
        Environment environment(c.chosen, c.systemd, c.user);
        const std::string what = std::string(c.chosen ? c.chosen : "-") + " " +
                                 (c.systemd ? c.systemd : "-") + " " + (c.user ? c.user : "-");
        EXPECT_EQ(shown(runtimeFolders(RuntimeForService)), c.service) << what;
        EXPECT_EQ(shown(runtimeFolders(RuntimeForTool)), c.tool) << what;
    }
}

TEST(RuntimeFolders, PrivateFolderCheck) {
    const std::string root = temporaryFolder();
    ASSERT_FALSE(root.empty());
    const std::string mine = root + "/mine";
    const std::string open = root + "/open";
    const std::string link = root + "/link";
    const std::string file = root + "/file";
    const std::string missing = root + "/missing";
    // The parent "none" is never made, so this path shows that making a folder does not make its
    // parents too.
    const std::string deeper = root + "/none/deeper";
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // mkdir's mode is cut down by the umask but chmod's is not, so the mode is exactly 755 as the
    // expected text says.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    // The link leads to a folder that passes the check by itself, so a refusal can come from
    // nothing but the link.
    ASSERT_EQ(symlink(mine.c_str(), link.c_str()), 0);
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    struct Case {
        // A reference to one of the strings above, which outlive the table.
        const std::string& path;
        bool make;
        int result;
        std::string error; // the whole text, when refused
    };
    const Case cases[] = {
        {mine, false, PrivateFolderOk, ""},
        {mine, true, PrivateFolderOk, ""},
        {missing, false, PrivateFolderMissing, ""},
        {open, false, PrivateFolderRefused, open + ": refused, it is open to others (mode 755)"},
        {open, true, PrivateFolderRefused, open + ": refused, it is open to others (mode 755)"},
        {link, false, PrivateFolderRefused, link + ": refused, it is a symbolic link"},
        {link, true, PrivateFolderRefused, link + ": refused, it is a symbolic link"},
        {file, true, PrivateFolderRefused, file + ": refused, it is not a folder"},
        {deeper, true, PrivateFolderRefused, deeper + ": making it: No such file or directory"},
    };
    for (const Case& c : cases) {
        char error[400] = "";
        EXPECT_EQ(privateFolder(c.path, c.make, error, sizeof error), c.result)
            << c.path << " " << c.make << ": " << error;
        if (c.result == PrivateFolderRefused) {
            EXPECT_EQ(std::string(error), c.error);
        }
    }
    // The case that looked at this path with make off must have left nothing behind, and the next
    // step needs the folder to be absent.
    EXPECT_EQ(access(missing.c_str(), F_OK), -1) << "looking made it";

    // Made when missing, and made private whatever the umask.
    const mode_t mask = umask(0);
    char error[400] = "";
    EXPECT_EQ(privateFolder(missing, true, error, sizeof error), PrivateFolderOk) << error;
    // The umask belongs to the whole process, so it goes back before an assertion can leave the
    // test.
    umask(mask);
    struct stat facts;
    // lstat does not follow links, so the facts are those of the entry itself.
    ASSERT_EQ(lstat(missing.c_str(), &facts), 0);
    EXPECT_TRUE(S_ISDIR(facts.st_mode));
    EXPECT_EQ(facts.st_mode & 0777, 0700u);

    // Another user's folder, open to nobody else, is still not this user's.
    if (geteuid() == 0) {
        // Giving a folder away takes root, so this case is left out for other users. Mode 0700
        // rules out the refusal for being open to others and leaves the owner as the reason.
        const std::string theirs = root + "/theirs";
        ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_EQ(privateFolder(theirs, true, error, sizeof error), PrivateFolderRefused);
        EXPECT_EQ(std::string(error), theirs + ": refused, it belongs to uid 65534");
        rmdir(theirs.c_str());
    }

    // unlink removes the link and not the folder it leads to. The root comes last in the next loop
    // because rmdir takes only empty folders.
    for (const std::string& path : {link, file})
        unlink(path.c_str());
    for (const std::string& path : {mine, open, missing, root})
        rmdir(path.c_str());
}
