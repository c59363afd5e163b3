/*
 * Reads end-point files in the layout the writers produce and appends one entry per end-point
 * element to a list. Each loader makes one xml_reader for the list, origin and port filter, feeds
 * it the bytes (a whole buffer, or a file in 64 KiB reads) and returns its count. The reader keeps
 * its state between feed calls, so an element may span two reads. Its state machine fills the
 * start-tag, child, attribute and value buffers. A child whose end tag matches its name sets a
 * slot, and the end-point's own end tag runs complete(), which filters, appends and links the
 * entry.
 */
#include "core/endpoint_xml.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "core/endpoint_build.h"
#include "core/endpoint_inputs.h"
#include "core/log.h"

namespace {

enum class st { outside, tag_start, declaration, in_endpoint, child_name, attr_name, attr_value, value, child_end, end_tag };

// Byte-at-a-time reader of the layout the writers produce. A text longer
// than ENDPOINT_TEXT_MAX characters is never cut into another one: its slot
// keeps what it had and its end-point is refused.
class xml_reader {
  public:
    // The slots are zeroed once per reader, not per end-point.
    xml_reader(cmd_list list, int origin, int filter) : origin_(origin), filter_(filter) {
        memset(&slots_, 0, sizeof slots_);
        app_ = endpoint_appender_new(list);
    }
    ~xml_reader() { endpoint_appender_free(app_); }
    xml_reader(const xml_reader &) = delete;
    xml_reader &operator=(const xml_reader &) = delete;

    void feed(const char *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            step(p[i]);
    }
    int count() const { return count_; }

  private:
    typedef char text[ENDPOINT_TEXT_MAX + 1];
    // A name's tag: room for its quotes too, so a saved name reads back.
    typedef char tag_text[ENDPOINT_TEXT_MAX + 3];

    // Stores c only while room is left for the terminator. Past that, it records the length the
    // text would reach in too_long_ and still advances pos_, so pos_ stays the full length. For
    // example, with N = ENDPOINT_TEXT_MAX + 1, a text of MAX + 2 characters leaves too_long_ at
    // MAX + 2.
    template <size_t N> void put(char (&t)[N], char c) {
        if (pos_ < N - 1)
            t[pos_] = c;
        else if (pos_ + 1 > too_long_)
            too_long_ = pos_ + 1;
        pos_++;
    }
    // A cut text is terminated in its last byte.
    template <size_t N> void end(char (&t)[N]) { t[pos_ < N - 1 ? pos_ : N - 1] = '\0'; }

    // Tabs and line ends are dropped in every state. Blanks are kept only in a child name, where
    // one starts the attribute, and in a value, so values keep inner spaces.
    void step(char c) {
        if (c == '\t' || c == '\r' || c == '\n')
            return;
        if (c == ' ' && state_ != st::child_name && state_ != st::value)
            return;
        switch (state_) {
        case st::outside:
            if (c == '<') {
                pos_ = 0;
                state_ = st::tag_start;
            }
            break;
        case st::tag_start:
            if (c == '!' || c == '?') {
                state_ = st::declaration;
            } else if (c == '/') {
                pos_ = 0;
                state_ = st::end_tag;
            } else {
                // A new end-point starts here, and so does its too-long count.
                start_[0] = c;
                pos_ = 1;
                too_long_ = 0;
                state_ = st::in_endpoint;
            }
            break;
        case st::declaration:
            if (c == '>')
                state_ = st::outside;
            break;
        case st::in_endpoint:
            if (c == '>') {
                end(start_);
                pos_ = 0;
                // The wrapper tags only lead back outside. Any other tag names an end-point: its
                // quotes are stripped for name_ ("\"pump\"" gives pump), and a name past the limit
                // counts as too long and is copied cut.
                if (strcmp(start_, "XML") == 0 || strcmp(start_, "GLOBAL") == 0) {
                    state_ = st::outside;
                } else {
                    size_t len = strlen(start_);
                    const bool quoted = len >= 2 && start_[0] == '"' && start_[len - 1] == '"';
                    const char *from = quoted ? start_ + 1 : start_;
                    size_t n = quoted ? len - 2 : len;
                    if (n > ENDPOINT_TEXT_MAX && n > too_long_)
                        too_long_ = n;
                    n = std::min(n, static_cast<size_t>(ENDPOINT_TEXT_MAX));
                    memcpy(name_, from, n);
                    name_[n] = '\0';
                }
            } else if (c == '<') {
                pos_ = 0;
                state_ = st::child_name;
            } else {
                put(start_, c);
            }
            break;
        case st::child_name:
            if (c == '>') {
                state_ = st::value; // child name not ended, position kept
            } else if (c == ' ') {
                end(child_);
                pos_ = 0;
                state_ = st::attr_name;
            } else if (c == '/') {
                pos_ = 0;
                state_ = st::end_tag;
            } else {
                put(child_, c);
            }
            break;
        case st::attr_name:
            if (c == '=') {
                end(attr_);
                pos_ = 0;
            } else if (c == '"') {
                // The opening quote is kept, so the stored value includes both quotes and is
                // compared with "\"INTEGER\"".
                attr_value_[0] = c;
                pos_ = 1;
                state_ = st::attr_value;
            } else {
                put(attr_, c);
            }
            break;
        case st::attr_value:
            put(attr_value_, c);
            if (c == '"') {
                end(attr_value_);
                pos_ = 0;
                state_ = st::child_name;
            }
            break;
        case st::value:
            // Value quotes are dropped, whatever their position.
            if (c == '"')
                break;
            if (c == '<') {
                // A value past the limit must not be stored cut, so its slot keeps its old text.
                value_cut_ = pos_ > ENDPOINT_TEXT_MAX;
                end(value_);
                pos_ = 0;
                state_ = st::child_end;
            } else {
                put(value_, c);
            }
            break;
        case st::child_end:
            // Only the slash right after "<" belongs to the end tag's syntax.
            if (c == '/' && pos_ == 0)
                break;
            if (c == '>') {
                end(child_end_);
                pos_ = 0;
            } else if (c == '<') {
                // A child sets a slot only when its end tag matches it, its attribute is type and
                // that type is not INTEGER. An empty value is stored as a single blank.
                if (strcmp(child_, child_end_) == 0) {
                    if (strcmp(attr_, "type") == 0 && strcmp(attr_value_, "\"INTEGER\"") != 0) {
                        int slot = endpoint_slot_of(child_);
                        if (slot >= 0 && !value_cut_)
                            endpoint_slot_set(slots_, slot, value_[0] ? value_ : " ");
                    }
                    pos_ = 0;
                    state_ = st::child_name;
                } else if (strcmp(child_end_, start_) == 0) {
                    pos_ = 0;
                    state_ = st::in_endpoint;
                }
            } else {
                put(child_end_, c);
            }
            break;
        case st::end_tag:
            if (c == '>') {
                end(end_tag_);
                pos_ = 0;
                // The markers' end tags never complete an end-point (an
                // empty list would otherwise read as one nameless entry).
                if (strcmp(end_tag_, "XML") == 0 || strcmp(end_tag_, "GLOBAL") == 0) {
                    state_ = st::outside;
                } else if (strcmp(end_tag_, start_) == 0) {
                    complete();
                    state_ = st::outside;
                }
            } else {
                put(end_tag_, c);
            }
            break;
        }
    }

    // Adds the end-point the reader just finished. Any text past the limit refuses the whole
    // end-point. Otherwise the frames are prepared from the slots, and the port filter is applied
    // to the type and serial. The entry is then appended by name_ and given its alias. The count
    // grows once the filter passes, even when no entry comes back. Trigger, preload and group
    // links are made only for slots that are set.
    void complete() {
        if (too_long_) {
            log_printf(1, "end-point text too long(%zu), refused\n", too_long_);
            return;
        }
        endpoint_frames f;
        endpoint_prepare(slots_, f, &com2ip_);
        const char *serial = slots_.text[SLOT_SERIAL];
        if (!endpoint_filter_pass(f.type, serial, filter_))
            return;
        log_printf(1, "#");
        cmd_entry *e = endpoint_append(app_, name_, slots_, f, origin_, true);
        const char *alias = slots_.text[SLOT_ALIAS];
        if (e && !endpoint_unset(alias))
            set_alias(e, alias);
        count_++;
        if (!endpoint_unset(slots_.text[SLOT_TRIGGER]))
            endpoint_link_trigger(app_, name_, slots_.text[SLOT_TRIGGER]);
        if (!endpoint_unset(slots_.text[SLOT_PRELOAD]))
            endpoint_link_preload(app_, name_, serial, slots_.text[SLOT_PRELOAD]);
        if (!endpoint_unset(slots_.text[SLOT_NODEID]))
            endpoint_link_group(app_, name_, serial, slots_.text[SLOT_NODEID]);
    }

    endpoint_appender *app_ = nullptr;
    int origin_;
    int filter_;
    int count_ = 0;
    st state_ = st::outside;
    size_t pos_ = 0;
    size_t too_long_ = 0; // longest text of this end-point past the limit, 0: none
    bool value_cut_ = false;
    endpoint_slots slots_;
    com2ip_map com2ip_; // read once per file, when a serial end-point needs it
    // These are two bytes larger so a quoted name of the full length still fits.
    tag_text start_ = {0}, end_tag_ = {0}, child_end_ = {0};
    text child_ = {0}, attr_ = {0}, attr_value_ = {0}, value_ = {0}, name_ = {0};
};

} // namespace

// Null data is refused only when bytes are claimed. Null with a length of 0 reads nothing and
// returns 0.
int endpoint_xml_load_buffer(const char *data, size_t n, cmd_list list, int origin, int port_filter) {
    if (!list || (!data && n))
        return 0;
    auto r = std::make_unique<xml_reader>(list, origin, port_filter);
    r->feed(data, n);
    return r->count();
}

int endpoint_xml_load(const char *path, cmd_list list, int origin, int port_filter) {
    if (!list || !path || !path[0])
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    auto r = std::make_unique<xml_reader>(list, origin, port_filter);
    // A file larger than this buffer is fed in pieces; the reader's state carries across them.
    char buf[65536];
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // end of file or a read error ends the file
        r->feed(buf, static_cast<size_t>(got));
    }
    close(fd);
    return r->count();
}

// The main file is read first, then the second file. A path that is absent or cannot be opened
// adds 0 to the total.
int endpoint_files_load(cmd_list list, const char *main_path, const char *second_path, int port_filter) {
    int n = 0;
    if (main_path && main_path[0])
        n += endpoint_xml_load(main_path, list, ORIGIN_MAIN, port_filter);
    if (second_path && second_path[0])
        n += endpoint_xml_load(second_path, list, ORIGIN_SECOND, port_filter);
    return n;
}
