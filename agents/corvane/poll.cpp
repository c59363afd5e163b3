#include "agents/corvane/poll.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "commands/system_verbs.h"
#include "core/endpoint_save.h"
#include "core/file_watch.h"
#include "core/log.h"
#include "core/output_kind.h"
#include "core/preload.h"
#include "core/publish.h"
#include "core/queue_contract.h"
#include "core/query.h"
#include "core/query_result.h"
#include "core/savelog.h"
#include "core/secret_mask.h"
#include "core/snmp.h"
#include "core/sock_cache.h"
#include "core/spawn.h"

poll_config poll_settings;

namespace {

enum { CUST_OUT_MAX = 2559, SNMP_BUF = 1280, CUST_BOUND_FACTOR = 5 };

bool is_on(const cmd_entry *e) { return e->onoff && strcmp(e->onoff, "on") == 0; }

// A removed entry must not stay the cursor, the saved cursor or the entry
// of the running step. Runs under the channel's poll mutex.
void poll_release(cmd_list list, cmd_entry *entry, void *ctx) {
    poll_state *st = static_cast<poll_state *>(ctx);
    if (!st->ch || list != st->ch->poll_list) return;
    if (st->cursor == entry) st->cursor = entry->next;
    if (st->saved == entry) st->saved = entry->next;
    if (st->current == entry) st->current_removed = true;
    if (st->last == entry) st->last = nullptr;
    if (st->skip_from == entry) st->skip_from = nullptr;
}

// Modbus and raw device end-points over the channel's socket cache.
void device_step(poll_state *st, cmd_entry *e) {
    const poll_config &cfg = poll_settings;
    const modbus_backend *b = modbus_backend_of(e->type);
    if (b && e->preload && e->write_pending != 1) {
        int r = query_preload(e, *b, cfg.output_kind);
        if (r == -1) report_poll_result(cfg.variant.tag, e, cfg.output_kind, POLL_FAILED, REPORT_ALL);
        return;
    }
    if (e->type == TYPE_RAW)
        log_printf(5, "[name:%s ip:%s port:%d]", nz(e->fieldname), nz(e->ip), e->port);
    else
        log_printf(5, "[name:%s ip:%s port:%d bit:%d]", nz(e->fieldname), nz(e->ip), e->port, e->mask);
    sock_entry *s = sock_entry_get(st->ch->sock_list, e->ip, e->port);
    if (!s) {
        report_poll_result(cfg.variant.tag, e, cfg.output_kind, POLL_FAILED, REPORT_ALL);
        return;
    }
    int r = b ? query_modbus(e, s->fd, *b, cfg.timeout, cfg.output_kind)
              : query_raw_tcp(e, s->fd, cfg.timeout, cfg.output_kind);
    if (r != 0) {
        sock_entry_close(s);
        report_poll_result(cfg.variant.tag, e, cfg.output_kind, POLL_FAILED, REPORT_PUBLISH_ONLY);
    }
}

void cust_step(poll_state *st, cmd_entry *e) {
    const poll_config &cfg = poll_settings;
    if (log_wants(5))
        log_printf(5, "[name:%s custcmd:%s]\n", nz(e->fieldname), mask_secrets(nz(e->cust_cmd)).c_str());
    if (e->fieldname && strcmp(e->fieldname, "Command_System") == 0) {
        // A copy: the verb may remove end-points, never this built-in one.
        const std::string verb = e->cust_cmd ? e->cust_cmd : "";
        if (system_command(st->ch->poll_list, verb.c_str()) != 0) return;
        if (verb != "clearall" && !cfg.variant.all_verbs_answered) {
            log_printf(5, "need to implement\n");
            return;
        }
        // Only an emptied list makes the saved files stale.
        if (verb == "clearall") {
            unlink(ENDPOINT_ARCHIVE);
            unlink(ENDPOINT_WORKING_COPY);
        }
        std::string v = verb + "(" + std::to_string(st->ch->poll_list->channel) + ") ok";
        set_query_value(e, v.c_str());
        report_poll_result(cfg.variant.tag, e, cfg.output_kind, POLL_VERB_DONE, REPORT_PUBLISH_ONLY);
        return;
    }
    // Bounded like the longest device step: a hung command must not hold
    // the channel's poll mutex for good. Killed, it read nothing.
    std::string out;
    if (e->cust_cmd && spawn_shell_capture(e->cust_cmd, out, CUST_BOUND_FACTOR * cfg.timeout, CUST_OUT_MAX) == -1)
        out.clear();
    if (!out.empty()) {
        e->alive = 1;
        process_query_result(e, e->fieldname, QK_CUST, out.c_str(), int(out.size()), 1, cfg.output_kind);
    } else {
        e->alive = 0;
        report_poll_result(cfg.variant.tag, e, cfg.output_kind, POLL_FAILED, REPORT_ALL);
    }
}

void snmp_step(cmd_entry *e) {
    const poll_config &cfg = poll_settings;
    log_printf(5, "[name:%s trigger:%s cmmstr_r:%s cmmstr_w:%s]\n", nz(e->fieldname), nz(e->cust_cmd),
               mask_credential(e->cmmstr_r), mask_credential(e->cmmstr_w));
    char raw[SNMP_BUF] = {};
    int n = snmp_read_value(e->oid, e->ip, e->port, 1, e->cmmstr_r, raw, sizeof raw);
    if (n > 0) {
        e->alive = 1;
        char clean[SNMP_BUF] = {};
        snmp_clean(e->oid, raw, n, clean);
        process_query_result(e, e->fieldname, QK_SNMP, clean, int(strlen(clean)), 1, cfg.output_kind);
    } else {
        e->alive = 0;
        report_poll_result(cfg.variant.tag, e, cfg.output_kind, POLL_FAILED, REPORT_ALL);
    }
}

} // namespace

void report_poll_result(const char *tag, cmd_entry *e, int output_kind, poll_status status,
                        poll_report_flags flags) {
    if (!e) return;
    if (flags.publish) {
        if (status == POLL_FAILED) {
            set_query_value(e, "query fail.");
            e->alive = 0;
            e->fail_count++;
            if (output_kind == OUTPUT_DEVICE) {
                process_query_result(e, e->fieldname, QK_FAIL, nullptr, 0, 1, output_kind);
            } else if (output_kind == OUTPUT_NODE_NAN && poll_settings.variant.kind5_nan) {
                set_query_value(e, "NaN");
                if (poll_settings.retry == -1)
                    log_printf(2, "query fail, skip publish");
                else
                    process_query_result(e, e->fieldname, QK_FAIL, nullptr, 0, 1, output_kind);
            }
        } else if (status == POLL_VERB_DONE && output_kind == OUTPUT_DEVICE) {
            process_query_result(e, e->fieldname, QK_REPUBLISH, nullptr, 0, 1, output_kind);
        }
    }
    if (flags.event) {
        char text[256];
        snprintf(text, sizeof text, "%s connect %s.", nz(e->fieldname), status == POLL_SUCCEEDED ? "ok" : "fail");
        log_event(tag, text);
    }
    if (flags.savelog) save_query_log(e, status);
}

void poll_state_init(poll_state *st, parm *ch, poll_clock clock) {
    *st = poll_state{};
    st->ch = ch;
    st->clock = clock ? clock : mono_ms;
    st->cursor = ch ? cmd_list_first(ch->poll_list) : nullptr;
    st->due_ms = st->clock() + 5000;
    st->retry_left = poll_settings.retry;
    cmd_entry_add_release_hook(poll_release, st);
}

void poll_state_release(poll_state *st) { cmd_entry_remove_release_hook(poll_release, st); }

void poll_step(poll_state *st, cmd_entry *e) {
    poll_counter.fetch_add(1);
    switch (e->type) {
    case TYPE_RAW:
    case TYPE_RTU:
    case TYPE_ASCII:
    case TYPE_TCP: device_step(st, e); break;
    case TYPE_CUST: cust_step(st, e); break;
    case TYPE_SNMP: snmp_step(e); break;
    case TYPE_BLE:
        log_printf(5, "[name:%s ] mac:%s\n", nz(e->fieldname), nz(e->ip));
        if (agent_services.ble_write)
            agent_services.ble_write(e, poll_settings.timeout, poll_settings.output_kind);
        else
            log_printf(3, "ble write not available\n");
        report_poll_result(poll_settings.variant.tag, e, poll_settings.output_kind, POLL_FAILED, REPORT_PUBLISH_ONLY);
        break;
    case TYPE_META:
        if (log_wants(5))
            log_printf(5, "[name:%s value:%s]\n", nz(e->fieldname), mask_secrets(nz(e->fieldvalue)).c_str());
        e->alive = 1;
        process_query_result(e, e->fieldname, QK_META, e->fieldvalue,
                             e->fieldvalue ? int(strlen(e->fieldvalue)) : 0, 1, poll_settings.output_kind);
        break;
    default: log_printf(1, "mode error"); break;
    }
}

poll_outcome poll_loop_once(poll_state *st) {
    parm *ch = st->ch;
    const int idx = ch->index;
    const poll_config &cfg = poll_settings;
    pause_gate_wait();
    std::unique_lock<std::mutex> lk(poll_mutex[idx]);
    st->idle_until_ms = 0;

    const uint32_t bit = 1u << idx;
    if (reload_mask.load() & bit) {
        reload_mask.fetch_and(~bit);
        st->cursor = ch->poll_list;
        st->saved = nullptr;
        st->skip_from = nullptr;
        lk.unlock();
        log_printf(3, "del unlock (%d)\n", idx);
        return POLL_RELOADED;
    }

    cmd_entry *head = ch->poll_list;
    if (st->skip_from) {
        // Woken inside a run of skipped entries: one loop per pace would
        // have passed only this many of them so far.
        const int pace = poll_pause_before_ms(cfg);
        int64_t passed = pace > 0 ? (st->clock() - st->skip_start_ms) / pace : st->skip_count;
        if (passed < 1) passed = 1;
        if (passed < st->skip_count) {
            cmd_entry *c = st->skip_from;
            for (int64_t i = 0; i < passed && c; i++) c = c->next;
            st->cursor = c;
        }
        st->skip_from = nullptr;
    }
    const bool triggered = trigger_queue_first(ch->trigger_queue) != nullptr;
    if (triggered) {
        log_printf(3, "while break for trigger!!\n");
    } else {
        int64_t now = st->clock();
        st->last_check_ms = now;
        if (st->cursor && st->cursor != head) {
            if (now <= st->due_ms) {
                st->idle_until_ms = st->due_ms + 1;
                return POLL_IDLE;
            }
        } else {
            bool ahead = st->cursor == head && (st->due_ms / 1000 - now / 1000) > cfg.interval / 1000;
            if (!(now > st->due_ms || ahead)) {
                st->idle_until_ms = st->due_ms + 1;
                return POLL_IDLE;
            }
            // Nothing is polled until a command changes that.
            if (!st->stepped_in_round) {
                st->idle_until_ms = -1;
                return POLL_IDLE;
            }
            // A walk position kept over a trigger run is taken back below:
            // the rest of that round follows, not a whole one, so it cannot
            // show that nothing is to be polled.
            st->stepped_in_round = st->saved != nullptr;
            publish_msg_send(nullptr, 0, 1);
            cmd_entry *first = cmd_list_first(head);
            st->cursor = first ? first : head;
            st->due_ms = now + cfg.interval;
        }
    }

    cmd_entry *e = nullptr;
    if (triggered) {
        if (!st->saved && st->cursor) {
            log_printf(3, "save_cmd:[%s]\n", nz(st->cursor->fieldname));
            st->saved = st->cursor;
        }
        e = trigger_queue_pop(ch->trigger_queue);
        if (!e) return POLL_IDLE;
        log_printf(3, "trigger[%s]\n", nz(e->fieldname));
        st->cursor = e;
    } else {
        if (st->saved) {
            log_printf(3, "save_cmd restore:[%s]\n", nz(st->saved->fieldname));
            st->cursor = st->saved;
            st->saved = nullptr;
        }
        if (!st->cursor || st->cursor == head) return POLL_IDLE;
        if (!is_on(st->cursor)) {
            // Each disabled entry costs one paced loop: a run of them is
            // passed at once and the thread waits until the loop after the
            // run would have come.
            const int pace = poll_pause_before_ms(cfg);
            cmd_entry *c = st->cursor->next;
            int k = 1;
            while (pace > 0 && c && !is_on(c)) {
                c = c->next;
                k++;
            }
            if (k > 1) {
                st->skip_from = st->cursor;
                st->skip_start_ms = st->clock();
                st->skip_count = k;
                st->idle_until_ms = st->skip_start_ms + int64_t(k) * pace;
            }
            st->cursor = c;
            return POLL_IDLE;
        }
        e = st->cursor;
    }
    if (e->type == TYPE_BLE && cfg.variant.skip_ble) {
        // Nothing to poll: move on as past a disabled end-point, whatever
        // the retry policy (it would otherwise wait here for good).
        st->cursor = e->next;
        return POLL_IDLE;
    }

    st->current = e;
    st->last = e;
    st->current_removed = false;
    st->stepped_in_round = true;
    poll_step(st, e);
    st->current = nullptr;
    if (st->current_removed) return POLL_STEPPED; // the hook has moved the cursor on
    if (trigger_queue_first(ch->trigger_queue)) return POLL_STEPPED;

    if (!e->preload && !st->saved) st->due_ms = st->last_check_ms + cfg.waittime;
    if (cfg.retry == -1) {
        if (e->alive == 1) st->cursor = e->next;
    } else if (cfg.retry == 0) {
        st->cursor = e->next;
    } else if (e->alive == 1) {
        st->cursor = e->next;
        st->retry_left = cfg.retry;
    } else {
        st->retry_left--;
        if (st->retry_left <= 0) {
            st->cursor = e->next;
            st->retry_left = cfg.retry;
        }
    }
    // Within the walk the next loop would only find the next entry not yet
    // due: the thread may wait for it right away (a wake still cuts that
    // short), sparing that loop.
    if (st->cursor && st->cursor != head && st->due_ms + 1 > st->clock() + poll_pause_before_ms(cfg))
        st->idle_until_ms = st->due_ms + 1;
    return POLL_STEPPED;
}

int poll_pause_before_ms(const poll_config &cfg) {
    return cfg.variant.pause_only_with_wait && cfg.waittime <= 0 ? 0 : 3;
}

int poll_pause_after_ms(const poll_config &cfg, poll_outcome done) {
    if (done == POLL_RELOADED) return 5000;
    if (done == POLL_IDLE && poll_pause_before_ms(cfg) == 0) return 1;
    return 0;
}

void *poll_thread(void *arg) {
    parm *ch = static_cast<parm *>(arg);
    // Lives as long as the program, like the thread.
    poll_state *st = new poll_state;
    {
        std::lock_guard<std::mutex> g(poll_mutex[ch->index]);
        poll_state_init(st, ch);
    }
    uint64_t wakes_seen = 0;
    // The pace before a loop counts from the end of the previous one: an
    // idle wait at least as long has already served it.
    std::chrono::steady_clock::time_point paced_from = std::chrono::steady_clock::now();
    // As the watch has it: no system call and no lookup per loop.
    known_files<1> upgrade_lock{{UPGRADE_LOCK_FILE}};
    for (;;) {
        bool locked = false;
        while (upgrade_lock.ask()[0]) {
            locked = true;
            sleep_ms(1000);
        }
        if (int ms = poll_pause_before_ms(poll_settings)) {
            if (locked)
                sleep_ms(ms);
            else
                std::this_thread::sleep_until(paced_from + std::chrono::milliseconds(ms));
        }
        poll_outcome o = poll_loop_once(st);
        if (int ms = poll_pause_after_ms(poll_settings, o)) sleep_ms(ms);
        paced_from = std::chrono::steady_clock::now();
        if (st->idle_until_ms == 0) continue;
        // Read outside the lock: only this thread writes it.
        if (poll_idle_wait(ch->index, &wakes_seen, st->idle_until_ms)) {
            std::lock_guard<std::mutex> g(poll_mutex[ch->index]);
            st->stepped_in_round = true;
        }
    }
    return nullptr;
}
