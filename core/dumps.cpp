/*
 * Renders bytes as hex text and writes command-entry lists to status and information files or to
 * the log target. File output goes through dump_file: dump_open either opens the path for
 * appending or creates a temporary file beside it, the writers print through d.f, and dump_close
 * checks for errors and renames the temporary over the path. A dump_file dropped before dump_close
 * loses its new content to the destructor. Log output builds each line whole and hands it over in
 * one call.
 */
#include "core/dumps.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/datatype.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/process_util.h"
#include "core/secret_mask.h"

namespace {
const char *str(const char *s) { return s ? s : ""; }

// "%02X " of every byte value.
struct hex_table {
    // Built at compile time, so HEX.pair[0xAB] is "AB " with no formatting per byte.
    char pair[256][3];
    constexpr hex_table() : pair{} {
        const char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; i++) {
            pair[i][0] = digits[i >> 4];
            pair[i][1] = digits[i & 0xF];
            pair[i][2] = ' ';
        }
    }
};
constexpr hex_table HEX;

} // namespace

// No bound is checked; out needs room for 3 * n bytes and gets no terminator.
char *put_hex_spaced(char *out, const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; i++, out += 3)
        memcpy(out, HEX.pair[bytes[i]], 3);
    return out;
}

void hex_text_spaced(const uint8_t *bytes, int n, char *out, size_t out_size) {
    if (!bytes || !out || out_size == 0)
        return;
    // The limit is signed, so an out_size below 3 writes no byte instead of wrapping around. With
    // out_size 10, bytes 0 to 2 fit (9 is not below 7); with n = 3, the blank at 8 becomes the
    // terminator.
    long limit = static_cast<long>(out_size) - 3;
    size_t end = 0;
    for (int i = 0; i < n; i++) {
        if (3L * i >= limit)
            break;
        memcpy(out + 3 * i, HEX.pair[bytes[i]], 3);
        end = 3 * static_cast<size_t>(i) + (i == n - 1 ? 2 : 3);
    }
    out[end] = '\0';
}

void hex_text(const uint8_t *bytes, int n, char *out, size_t out_size) {
    if (!bytes || !out || out_size == 0)
        return;
    // With out_size 5 the limit is 3, so bytes 0 and 1 fit and the terminator lands at 4.
    long limit = static_cast<long>(out_size) - 2;
    size_t end = 0;
    for (int i = 0; i < n; i++) {
        if (2L * i >= limit)
            break;
        memcpy(out + 2 * i, HEX.pair[bytes[i]], 2);
        end = 2 * static_cast<size_t>(i) + 2;
    }
    out[end] = '\0';
}

void log_hex_dump(const uint8_t *bytes, int n) {
    if (!bytes || log_level.load(std::memory_order_relaxed) < 5)
        return;
    // Built whole: one write for a reader of the target, not one per byte.
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    line_buffer text(3 * count + 1);
    char *end = put_hex_spaced(text.data(), bytes, count);
    *end++ = '\n';
    log_text(5, text.data(), static_cast<size_t>(end - text.data()));
}

// tmp is still set only when dump_close did not finish, so the temporary is removed and the target
// stays untouched.
dump_file::~dump_file() {
    if (f)
        fclose(f);
    if (!tmp.empty())
        unlink(tmp.c_str());
}

bool dump_open(dump_file &d, const char *path, int append) {
    if (!path || d.f)
        return false;
    int fd;
    if (append) {
        fd = open_nofollow(path, O_APPEND);
    } else {
        // mkostemp fills in the XXXXXX in place, so the string's own buffer is passed to it.
        std::string tmp = std::string(path) + ".XXXXXX";
        fd = mkostemp(&tmp[0], O_CLOEXEC);
        if (fd < 0)
            return false;
        // Widened from the owner-only mode that mkostemp creates, so readers can open the file
        // after the rename.
        fchmod(fd, 0644);
        d.tmp = tmp;
    }
    if (fd < 0)
        return false;
    d.f = fdopen(fd, append ? "a" : "w");
    // d.tmp is already set at this point, so the destructor removes the empty temporary.
    if (!d.f) {
        close(fd);
        return false;
    }
    d.path = path;
    return true;
}

int dump_close(dump_file &d) {
    if (!d.f)
        return -1;
    // Both the stream's error flag and the flush done by fclose must succeed before the rename, or
    // a truncated file would replace the old one.
    bool ok = !ferror(d.f);
    ok = fclose(d.f) == 0 && ok;
    d.f = nullptr;
    if (d.tmp.empty())
        return ok ? 0 : -1;
    ok = ok && rename(d.tmp.c_str(), d.path.c_str()) == 0;
    if (!ok)
        unlink(d.tmp.c_str());
    d.tmp.clear();
    return ok ? 0 : -1;
}

int write_cmd_list_status(const cmd_entry *first, const char *path, int append) {
    if (!first || !path)
        return -1;
    dump_file d;
    if (!dump_open(d, path, append))
        return -1;
    FILE *f = d.f;
    std::string value;
    for (const cmd_entry *e = first; e; e = e->next) {
        if (!e->fieldname || !e->fieldname[0])
            continue;
        // Any onoff other than exactly "on" reports poll:off, and preload sources report Dummy
        // whatever their value.
        if (!e->onoff || strcmp(e->onoff, "on") != 0)
            value = "poll:off";
        else if (datatype_of(e->datatype).value == DK_PRELOAD)
            value = "Dummy";
        else
            value = e->query_value ? e->query_value : "null";
        // Blanked in the copy: the entry's own value stays as it is.
        for (char &c : value)
            if (c == '\n' || c == '\r' || c == '"' || c == '\'')
                c = ' ';
        fprintf(f, "\"%s(%s)\",\"%s\",\"%d\",\"%d\"\n", e->fieldname, str(e->serial), value.c_str(), e->query_count,
                e->fail_count);
    }
    return dump_close(d);
}

void log_cmd_list(const cmd_entry *first) {
    if (log_level.load(std::memory_order_relaxed) < 5)
        return;
    for (const cmd_entry *e = first; e; e = e->next) {
        if (!e->fieldname || !e->fieldname[0])
            continue;
        // Each entry's line in one write.
        std::string line;
        string_appendf(line, "\"name:%s\",\"query_value:%s\",\"query_count:%d\",\"preload:%s\",", e->fieldname,
                       e->query_value ? mask_secrets(e->query_value).c_str() : "null", e->query_count,
                       e->preload ? str(e->preload->fieldname) : "none");
        string_appendf(line, "\"serial:%s\",\"ip:%s\",\"port:%d\"", str(e->serial), str(e->ip), e->port);
        line += "\"preload:\"";
        for (const cmd_entry *p = e->preload_next; p; p = p->preload_next)
            string_appendf(line, "(%s)", str(p->fieldname));
        line += "\"nodeid:\"";
        for (const cmd_entry *g = e->group_next; g; g = g->group_next)
            string_appendf(line, "(%s)", str(g->fieldname));
        line += '\n';
        log_printf(5, "%s", line.c_str());
    }
}

namespace {
// snprintf truncates the quoted name, ip and port to fit 1023 characters.
std::string entry_info_line(const cmd_entry *e) {
    char buf[1024];
    std::string l;
    snprintf(buf, sizeof buf, "\"%s\",\"%s\",\"%d\"", str(e->fieldname), str(e->ip), e->port);
    l = buf;
    if (const modbus_backend *b = modbus_backend_of(e->type))
        l += b->info(e->query_frame);
    l += '\n';
    return l;
}
} // namespace

int write_cmd_entry_info(const cmd_entry *first, const char *path, int append) {
    if (!first || !path)
        return -1;
    dump_file d;
    if (!dump_open(d, path, append))
        return -1;
    for (const cmd_entry *e = first; e; e = e->next)
        fputs(entry_info_line(e).c_str(), d.f);
    return dump_close(d);
}

void log_cmd_entry(const cmd_entry *e) {
    if (!e)
        return;
    const std::string rule(46, '=');
    log_printf(5, "%s\n", rule.c_str());
    log_printf(5, "%s", entry_info_line(e).c_str());
    log_printf(5, "%s\n", rule.c_str());
}

std::string node_entry_line(const char *ip, const cmd_entry *contact, const cmd_entry *const values[6]) {
    size_t prefix = strlen(ip) + 1; // "ip,"
    auto strip = [prefix](const cmd_entry *e) -> std::string {
        const char *v = e ? e->query_value : nullptr;
        if (!v || strlen(v) < prefix)
            return "";
        return v + prefix;
    };
    std::string l = "\"" + std::string(ip) + "\"";
    l += ",\"" + strip(contact) + "\",\"" + std::to_string(contact ? contact->query_count : 0) + "\"";
    for (int i = 0; i < 6; i++)
        l += ",\"" + strip(values[i]) + "\"";
    l += '\n';
    return l;
}
