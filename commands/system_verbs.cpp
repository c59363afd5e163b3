#include "commands/system_verbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/publish.h"
#include "core/spawn.h"

namespace {

const char IMAGE[] = "/tmp/Firmware.bin";
const char WGET[] = "/usr/bin/wget";
const char FW_TOOL[] = "/sbin/obrel";
const char UPGRADE_PREFIX[] = "upgradefw=";
const char SYSTEMCALL_PREFIX[] = "systemcall=";

bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

bool http_url(const std::string &url) {
    return url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0;
}

// A new empty file of ours beside the image, never a planted link.
std::string make_temp_image() {
    std::string path = std::string(IMAGE) + ".XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0)
        return std::string();
    close(fd);
    return path;
}

bool non_empty_file(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The downloaded image, renamed into place; false after any failure.
bool download_image(const std::string &url) {
    if (!http_url(url)) {
        log_printf(1, "upgradefw: not an http(s) url, refused\n");
        return false;
    }
    std::string tmp = make_temp_image();
    if (tmp.empty()) {
        log_printf(1, "upgradefw: no temporary file(%d)\n", errno);
        return false;
    }
    // The certificate is checked (wget's default); the url is one argument.
    int rc = spawn_wait({WGET, "-q", "--timeout=30", "--tries=2", "-O", tmp, "--", url},
                        DOWNLOAD_BOUND_MS);
    if (rc != 0 || !non_empty_file(tmp)) {
        log_printf(1, "upgradefw: download failed(%d)\n", rc);
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), IMAGE) != 0) {
        log_printf(1, "upgradefw: rename failed(%d)\n", errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace

int system_reply(const char *status) {
    std::string text = std::string("[ { \"id\":\"Command_System\", \"value\":\"") + status + "\" } ]";
    return publish_msg_send(text.c_str(), static_cast<int>(text.size()), 1);
}

int firmware_upgrade(const char *url) {
    if (!url)
        return -1;
    unlink(IMAGE);
    system_reply("Get firmeare start");
    if (!download_image(url)) {
        system_reply("Get firmware fail");
        return -1;
    }
    system_reply("Get firmware ok");
    system_reply("Upgrade firmware start");
    int rc = spawn_wait({FW_TOOL, "check_bin"}, FW_CHECK_BOUND_MS);
    if (rc != 0) {
        system_reply("Upgrade firmware fail");
        return rc;
    }
    // The tool takes over from here: started in the background by a shell
    // that exits at once, so the tool is never our child and never a zombie.
    return spawn_shell(std::string(FW_TOOL) + " </dev/null >/dev/null 2>&1 &");
}

int system_command(cmd_list list, const char *verb) {
    if (!verb)
        return -1;
    if (strcmp(verb, "clearall") == 0) {
        cmd_list_purge(list);
        log_printf(5, "clear all end-points");
        return 0;
    }
    const bool upgrade = starts_with(verb, UPGRADE_PREFIX);
    const bool call = starts_with(verb, SYSTEMCALL_PREFIX);
    if (!upgrade && !call)
        return -1;
    const char *arg = verb + (upgrade ? sizeof UPGRADE_PREFIX : sizeof SYSTEMCALL_PREFIX) - 1;
    if (strlen(arg) > VERB_ARG_MAX) {
        log_printf(1, "%s argument over %d characters, refused\n", upgrade ? "upgradefw" : "systemcall",
                   static_cast<int>(VERB_ARG_MAX));
        return -1;
    }
    if (upgrade)
        return firmware_upgrade(arg) == 0 ? 0 : -1;
    // Running the received command is what this verb is for.
    int rc = spawn_shell(arg, SYSTEMCALL_BOUND_MS);
    system_reply(rc == 0 ? "systemcall ok" : "systemcall fail");
    return rc == 0 ? 0 : (rc < 0 ? -1 : rc);
}
