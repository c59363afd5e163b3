// quessen: puts a command text, or every line of a command file, on the
// System V queue of a gateway program chosen by name or key number.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/vpn_ids.h"
#include "core/log.h"
#include "core/process_util.h"
#include "core/queue_contract.h"
#include "core/secret_mask.h"
#include "tools/quessen/cmd_lines.h"

namespace {

// TEXT_MAX bounds a command text, and NAME_MAX_LEN bounds the -a and -b texts.
enum { TEXT_MAX = CMD_LINE_MAX, NAME_MAX_LEN = 255 };

void usage(const char *prog) {
    printf("%s [-b cmd_file.txt] [-a corvane] cmd_string.\n", prog);
    const char *sep = "";
    for (const queue_name_entry &a : queue_name_table) {
        printf("%s%s", sep, a.name);
        sep = " ";
    }
    printf("\n");
    printf("parameter error\n");
    fflush(stdout);
}

// A name of the table, or a key number. Anything else is refused: key 0
// would make a private queue that nobody reads.
bool resolve_key(const char *text, key_t *key) {
    for (const queue_name_entry &a : queue_name_table) {
        if (strcmp(text, a.name) == 0) {
            *key = a.key;
            return true;
        }
    }
    // Example: "1234" gives key 1234, and "0" fails the v <= 0 test. "+5", " 7" and "12a" fail the
    // digit scan even though strtol would accept them.
    if (*text == '\0')
        return false;
    for (const char *p = text; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (errno != 0 || v <= 0 || v > INT_MAX)
        return false;
    *key = static_cast<key_t>(v);
    return true;
}

// A text naming a VPN status or request goes to the VPN client.
bool vpn_cmd_check(const char *text) {
    // Any substring match counts, so an ID anywhere in the text, even inside a longer word, sends
    // it to the VPN client.
    for (const char *id : vpn_status_ids)
        if (strstr(text, id))
            return true;
    for (const char *id : vpn_request_ids)
        if (strstr(text, id))
            return true;
    return false;
}

int send_text(int id, const char *text) {
    queue_msg msg;
    msg.mtype = QUEUE_MSG_TYPE;
    size_t n = strlen(text);
    // Longer text is cut to QUEUE_TEXT_MAX bytes, and no terminating zero is copied into mtext.
    if (n > QUEUE_TEXT_MAX)
        n = QUEUE_TEXT_MAX;
    memcpy(msg.mtext, text, n);
    int r;
    do {
        // The send is repeated only when a signal interrupted it. With flags 0, msgsnd waits while
        // the queue is full.
        r = msgsnd(id, &msg, n, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

void note(const char *tag, const char *text) { log_event(tag, mask_secrets(text).c_str()); }

int send_file(FILE *f, int id) {
    return for_each_command_line(f, [id](const char *line) {
        // The echo masks secrets, but the queue gets the line unchanged, line end included.
        printf("%s\n", mask_secrets(line).c_str());
        fflush(stdout);
        int r = send_text(id, line);
        log_printf(5, "flag:%d\n", r);
        if (r < 0)
            log_printf(5, "msgid_snd msgsnd fail\n");
        else
            note("corvane", line);
        // A negative result makes the whole file count as failed, but the following lines are
        // still sent.
        return r;
    });
}

int open_queue(key_t key) {
    // IPC_CREAT makes the queue exist even before its reader has started, so messages wait in it.
    int id = msgget(key, IPC_CREAT | 0666);
    if (id < 0)
        log_printf(5, "msgid_snd:%d\n", id);
    return id;
}

} // namespace

int main(int argc, char **argv) {
    ensure_std_fds();
    log_setup("quessen", "/var/log/quessenlog", 5);
    if (argc < 2) {
        usage(argv[0]);
        return 255;
    }

    const char *key_text = "corvane";
    const char *file = nullptr;
    const char *text = nullptr;
    int c;
    // With opterr 0, getopt prints nothing, and an unknown option or one missing its argument ends
    // in usage below.
    opterr = 0;
    while ((c = getopt(argc, argv, "a:b:c:")) != -1) {
        switch (c) {
        case 'a':
            key_text = optarg;
            break;
        case 'b':
            file = optarg;
            break;
        case 'c':
            text = optarg;
            break;
        default:
            usage(argv[0]);
            return 255;
        }
    }
    // A single plain argument is the command text.
    if (argc == 2 && optind == 1)
        text = argv[1];
    // The text length is checked only without -b, because a file makes any -c text unused.
    if (strlen(key_text) > NAME_MAX_LEN || (file && strlen(file) > NAME_MAX_LEN) ||
        (!file && text && strlen(text) > TEXT_MAX)) {
        usage(argv[0]);
        return 255;
    }
    key_t key;
    // The key is resolved even when the routing below replaces it, so an unknown -a name ends the
    // run either way.
    if (!resolve_key(key_text, &key)) {
        fprintf(stderr, "%s: unknown agent key \"%s\"\n", argv[0], key_text);
        return 1;
    }

    if (file) {
        FILE *f = fopen(file, "r");
        // An unreadable file ends the run with 255 and no message.
        if (!f)
            return 255;
        int id = open_queue(key);
        if (id < 0) {
            fclose(f);
            return 1;
        }
        int status = send_file(f, id);
        fclose(f);
        return status;
    }

    // With no text at all, an empty message is sent.
    if (!text)
        text = "";
    bool vpn = vpn_cmd_check(text);
    // While the dristel pid file exists, every non-VPN text goes to its queue whatever -a named.
    // VPN texts always go to the VPN client.
    if (!vpn && access(PIDFILE_DRISTEL, F_OK) == 0)
        key = QUEUE_KEY_DRISTEL;
    else if (vpn)
        key = QUEUE_KEY_ZVAGENT;
    int id = open_queue(key);
    if (id < 0)
        return 1;
    if (send_text(id, text) < 0) {
        log_printf(5, "msgid_snd msgsnd fail\n");
        fprintf(stderr, "%s: send to queue %d failed: %s\n", argv[0], static_cast<int>(key), strerror(errno));
        return 1;
    }
    // The log tag follows the routing choice, and secrets are masked before logging.
    note(vpn ? "zvagent" : "corvane", text);
    return 0;
}
