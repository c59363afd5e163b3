#include "core/endpoint_save.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "core/dumps.h"
#include "core/endpoint_build.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/spawn.h"

namespace {

// The format has no escaping. A name is read without blanks, and a value
// loses its double quotes and ends at "<", so the writers leave out what
// cannot come back: names keep no quote, angle bracket or white space
// (references to names are written the same way so links still resolve);
// values keep no double quote, "<", tab or line end.
std::string name_text(const char *s) {
    std::string out;
    for (const char *p = s ? s : ""; *p; p++)
        if (!strchr("\"<> \t\r\n", *p))
            out += *p;
    return out;
}

std::string value_text(const char *s) {
    std::string out;
    for (const char *p = s ? s : ""; *p; p++)
        if (!strchr("\"<\t\r\n", *p))
            out += *p;
    return out;
}

void line(std::string &out, const char *tag, const std::string &value) {
    out += '\t';
    out += '<';
    out += tag;
    out += " type=\"STRING\">\"";
    out += value;
    out += "\"</";
    out += tag;
    out += ">\n";
}

void line(std::string &out, const char *tag, int value) { line(out, tag, std::to_string(value)); }

// BLE end-points keep RTU frames.
bool is_modbus(int type) { return type == TYPE_BLE || modbus_backend_of(type); }

const char *const kHeader = "<?xml version=\"1.11\" encoding=\"UTF-8\"?>\n<GLOBAL>\n<XML>\n";
const char *const kFooter = "</XML>\n</GLOBAL>\n";

// Temporary file of this process beside target; -1 when it cannot be made.
int temp_beside(const char *target, std::string &tmp) {
    tmp = std::string(target) + ".tmp" + std::to_string(getpid()) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd >= 0)
        fchmod(fd, 0644);
    return fd;
}

bool write_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = write(fd, s.data() + off, s.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// Writes the entries to path through a temporary file and a rename.
bool write_file(const char *path, const std::vector<const cmd_entry *> &entries) {
    std::string tmp;
    int fd = temp_beside(path, tmp);
    if (fd < 0) {
        log_printf(1, "save %s: cannot create temporary file(%d)\n", path, errno);
        return false;
    }
    bool ok = true;
    std::string buf = kHeader;
    for (const cmd_entry *e : entries) {
        endpoint_xml_entry_text(e, buf);
        if (buf.size() >= 65536) {
            ok = write_all(fd, buf);
            buf.clear();
            if (!ok)
                break;
        }
    }
    if (ok) {
        buf += kFooter;
        ok = write_all(fd, buf);
    }
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        log_printf(1, "save %s fail(%d), old file kept\n", path, err);
    }
    return ok;
}

// Packs the working copy into the archive through a temporary archive.
bool pack_archive() {
    std::string tmp;
    int fd = temp_beside(ENDPOINT_ARCHIVE, tmp);
    if (fd < 0) {
        log_printf(1, "save %s: cannot create temporary file(%d)\n", ENDPOINT_ARCHIVE, errno);
        return false;
    }
    close(fd);
    struct stat st;
    std::vector<std::string> argv;
    if (stat(ENDPOINT_WORKING_COPY, &st) == 0)
        argv = {"/bin/tar", "zcf", tmp, "-C", "/tmp", "iotcmd.xml"};
    else // nothing saved: an archive without the list, as before
        argv = {"/bin/tar", "zcf", tmp, "-T", "/dev/null"};
    int rc = spawn_wait(argv, 60000);
    if (rc == 0 && rename(tmp.c_str(), ENDPOINT_ARCHIVE) == 0)
        return true;
    int err = rc == 0 ? errno : rc;
    unlink(tmp.c_str());
    log_printf(1, "save %s fail(%d), old archive kept\n", ENDPOINT_ARCHIVE, err);
    return false;
}

// The agents' save: file (or removal when empty), then the archive.
int save_with_archive(const char *path, const std::vector<const cmd_entry *> &entries) {
    if (entries.empty()) {
        unlink(path);
        unlink(PELGRA_LIST_STATUS_FILE);
        return pack_archive() ? 0 : -1;
    }
    if (!write_file(path, entries))
        return -1;
    return pack_archive() ? 0 : -1;
}

} // namespace

void endpoint_xml_entry_text(const cmd_entry *e, std::string &out) {
    const std::string name = name_text(e->fieldname);
    out += "<\"" + name + "\">\n";

    const char *tn = endpoint_type_name(e->type);
    if (tn) {
        int dev = 1, fc = 3;
        if (is_modbus(e->type)) {
            const modbus_backend &b = frame_backend_of(e->type);
            dev = b.unit(e->query_frame);
            fc = b.function(e->query_frame);
        }
        line(out, "TYPE", tn);
        line(out, "DEVICEID", dev);
        line(out, "FUNCCODE", "0" + std::to_string(fc));
    }
    line(out, "ADDRSTART", e->addrstart);
    std::string dl = std::to_string(e->datalength);
    if (is_modbus(e->type) && e->mask >= 0)
        dl += "[" + std::to_string(e->mask) + "]";
    line(out, "DATALENGTH", dl);

    std::string alias = value_text(e->alias);
    line(out, "ALIAS", (e->alias && e->alias[0] && strcmp(e->alias, e->fieldname ? e->fieldname : "") != 0 &&
                        !alias.empty())
                           ? alias
                           : std::string("none"));
    line(out, "NODEID", value_text(e->nodeid));
    line(out, "SERIAL", value_text(e->serial));
    line(out, "IP", value_text(e->ip));
    line(out, "PORT", e->port);
    line(out, "OID", value_text(e->oid));
    line(out, "CMMSTR_R", value_text(e->cmmstr_r));
    line(out, "CMMSTR_W", value_text(e->cmmstr_w));

    // TRIGGER: the command text of a CUST end-point or the triggered name.
    std::string trig;
    if (e->cust_cmd && e->cust_cmd[0])
        trig = e->type == TYPE_CUST ? value_text(e->cust_cmd) : name_text(e->cust_cmd);
    else if (e->trigger)
        trig = name_text(e->trigger->fieldname);
    line(out, "TRIGGER", trig.empty() ? std::string("none") : trig);
    line(out, "PRELOAD", e->preload ? name_text(e->preload->fieldname) : std::string("none"));

    line(out, "VERIFY", e->verify);
    line(out, "THRESHOLD", e->threshold);
    line(out, "DATATYPE", e->datatype);
    line(out, "ENCODE", e->encode);
    line(out, "EXPR", value_text(e->expr));
    line(out, "SUBSCRIBE", value_text(e->subscribe));
    line(out, "POLL", value_text(e->onoff));
    if (e->fieldvalue && e->fieldvalue[0])
        line(out, "FIELDVALUE", value_text(e->fieldvalue));
    out += "</\"" + name + "\">\n";
}

int endpoint_xml_save(const char *path, cmd_list list) {
    if (!list || !path)
        return -1;
    std::vector<const cmd_entry *> entries;
    for (const cmd_entry *e = list->next; e; e = e->next)
        if (e->origin == ORIGIN_MAIN)
            entries.push_back(e);
    return save_with_archive(path, entries);
}

int endpoint_xml_save_no_io(const char *path, cmd_list list) {
    if (!list || !path)
        return -1;
    std::vector<const cmd_entry *> entries;
    for (const cmd_entry *e = list->next; e; e = e->next)
        if (e->fieldname && e->fieldname[0] && strncmp(e->fieldname, "IO_", 3) != 0)
            entries.push_back(e);
    return write_file(path, entries) ? 0 : -1;
}

int endpoint_save_all(const char *path, const std::vector<cmd_list> &lists) {
    if (!path || lists.empty())
        return -1;
    // In three-channel mode an end-point of the file can sit in two
    // channels (e.g. a TCP end-point on "port1"): each copy after the
    // first channel that holds it is left out. Counting occurrences keeps
    // true duplicates of the file.
    typedef std::tuple<std::string, std::string, int> key;
    std::map<key, int> written;
    std::vector<const cmd_entry *> entries;
    for (cmd_list l : lists) {
        if (!l)
            continue;
        std::map<key, int> seen;
        for (const cmd_entry *e = l->next; e; e = e->next) {
            if (e->origin != ORIGIN_MAIN)
                continue;
            key k(e->fieldname ? e->fieldname : "", e->serial ? e->serial : "", e->type);
            int n = seen[k]++;
            if (n >= written[k])
                entries.push_back(e);
        }
        for (const auto &s : seen)
            if (s.second > written[s.first])
                written[s.first] = s.second;
    }
    return save_with_archive(path, entries);
}
