/*
 * Tests four containers: a socket list keyed by ip and port that owns its descriptors, a FIFO that
 * copies fixed-size messages, a subscribe list searched by key, and a trigger queue of cmd_entry
 * pointers. Each container starts from a head node made by its _new function, which lookups may
 * return but deletions skip. The trigger queue is tied to cmd_entry lists through a release hook
 * that drops a record's queued nodes before the record is freed. containers_set_alloc swaps the
 * allocator, so every add and new can be made to fail.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/cmd_entry.h"
#include "core/containers.h"
#include "core/log.h"
#include "tests/unit/test_util.h"

namespace {

// Only EBADF means the number is closed, so any other fcntl failure still counts as open.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Returns the read end of a pipe, its write end closed: a real descriptor to hand to a list, whose
// closing fd_open can then observe.
int open_fd() {
    int p[2];
    if (pipe(p) != 0)
        return -1;
    close(p[1]);
    return p[0];
}

// A zeroed record carrying only a name, enough for the trigger queue, which these tests look up
// and trace by fieldname.
cmd_entry named(const char *name) {
    cmd_entry e{};
    e.fieldname = const_cast<char *>(name);
    return e;
}

// Stands in as an allocator that always fails.
void *no_memory(size_t) { return nullptr; }

} // namespace

TEST(SockList, FindAddCloseDelete) {
    sock_entry *head = sock_list_new();
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->ip, "header");
    EXPECT_EQ(head->fd, -1);
    EXPECT_EQ(sock_list_find(head, "header", -1), head);

    int fd_a = open_fd(), fd_b = open_fd();
    sock_entry *a = sock_list_add(head, "10.0.0.1", 502, fd_a);
    sock_entry *b = sock_list_add(head, "10.0.0.1", 503, fd_b);
    // Nodes with the same ip and port may coexist; lookups find the first one from the node given.
    sock_entry *a2 = sock_list_add(head, "10.0.0.1", 502, -1);
    ASSERT_TRUE(a && b && a2);
    EXPECT_EQ(head->next, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(sock_list_find(head, "10.0.0.1", 502), a);
    EXPECT_EQ(sock_list_find(a->next, "10.0.0.1", 502), a2); // starts at the node given
    EXPECT_EQ(sock_list_find(head, "10.0.0.1", 504), nullptr);
    EXPECT_EQ(sock_list_find(nullptr, "10.0.0.1", 502), nullptr);
    EXPECT_EQ(sock_list_find(head, nullptr, 502), nullptr);

    // Closing clears fd to -1 and shuts the descriptor, but the node stays listed.
    EXPECT_EQ(sock_entry_close(b), 0);
    EXPECT_EQ(b->fd, -1);
    EXPECT_FALSE(fd_open(fd_b));
    EXPECT_EQ(sock_list_find(head, "10.0.0.1", 503), b); // stays on the list
    EXPECT_EQ(sock_entry_close(nullptr), -1);

    // Deleting a node closes the socket it owns.
    EXPECT_EQ(sock_list_del(head, "10.0.0.1", 502), 0);
    EXPECT_FALSE(fd_open(fd_a));
    EXPECT_EQ(head->next, b);
    EXPECT_EQ(sock_list_find(head, "10.0.0.1", 502), a2);
    EXPECT_EQ(sock_list_del(head, "header", -1), -1); // never the head
    EXPECT_EQ(sock_list_del(head, "10.9.9.9", 502), -1);
    EXPECT_EQ(sock_list_del(nullptr, "10.0.0.1", 503), -1);

    int fd_c = open_fd();
    ASSERT_NE(sock_list_add(head, "10.0.0.3", 1, fd_c), nullptr);
    // Freeing the list closes every descriptor still held.
    sock_list_free(head);
    EXPECT_FALSE(fd_open(fd_c));
}

TEST(SockList, IpLongerThanTheNodeIsRefused) {
    sock_entry *head = sock_list_new();
    std::string ip255(255, '1'), ip256(256, '1');
    // An ip of 255 characters fits in the node; 256 is refused and nothing is appended.
    sock_entry *e = sock_list_add(head, ip255.c_str(), 1, -1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ip255, e->ip);
    EXPECT_EQ(sock_list_add(head, ip256.c_str(), 1, -1), nullptr);
    EXPECT_EQ(sock_list_add(nullptr, "1.2.3.4", 1, -1), nullptr);
    EXPECT_EQ(e->next, nullptr);
    sock_list_free(head);
}

TEST(MsgFifo, KeepsOrderAndWholeTexts) {
    msg_fifo *fifo = msg_fifo_new();
    ASSERT_NE(fifo, nullptr);
    EXPECT_STREQ(fifo->msg.mtext, "header");
    // msg_fifo_empty returns -1 when nothing is queued and 0 when something is.
    EXPECT_EQ(msg_fifo_empty(fifo), -1);

    // A full 1500-byte text with no terminator of its own.
    queue_msg full;
    // Filling mtext with no terminator checks that pop still ends the text after QUEUE_TEXT_MAX
    // characters.
    full.mtype = 1;
    memset(full.mtext, 'x', sizeof full.mtext);
    full.mtext[QUEUE_TEXT_MAX - 1] = 'z';
    queue_msg small{1, "second"};
    ASSERT_EQ(msg_fifo_push(fifo, &full), 0);
    ASSERT_EQ(msg_fifo_push(fifo, &small), 0);
    EXPECT_EQ(msg_fifo_empty(fifo), 0);

    queue_msg out;
    // 0x55 bytes make any byte that pop leaves unwritten show up in the checks.
    memset(&out, 0x55, sizeof out);
    ASSERT_EQ(msg_fifo_pop(fifo, &out), 0);
    EXPECT_EQ(out.mtype, 1);
    EXPECT_EQ(strlen(out.mtext), static_cast<size_t>(QUEUE_TEXT_MAX));
    EXPECT_EQ(out.mtext[QUEUE_TEXT_MAX - 1], 'z');
    EXPECT_EQ(msg_fifo_empty(fifo), 0);
    ASSERT_EQ(msg_fifo_pop(fifo, &out), 0);
    EXPECT_STREQ(out.mtext, "second");
    EXPECT_EQ(msg_fifo_empty(fifo), -1);
    EXPECT_EQ(msg_fifo_pop(fifo, &out), -1);

    EXPECT_EQ(msg_fifo_push(nullptr, &small), -1);
    EXPECT_EQ(msg_fifo_push(fifo, nullptr), -1);
    EXPECT_EQ(msg_fifo_pop(nullptr, &out), -1);
    EXPECT_EQ(msg_fifo_empty(nullptr), -1);
    msg_fifo_push(fifo, &small); // freed with the FIFO
    msg_fifo_free(fifo);
}

TEST(SubscribeList, AddFindNext) {
    subscribe_entry *list = subscribe_list_new();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->uri, "header");
    EXPECT_STREQ(list->key, "");
    // Duplicate keys are kept in insertion order; find from the node after the first match reaches
    // the later one.
    ASSERT_EQ(subscribe_list_add(list, "k1", "coap://a/1"), 0);
    ASSERT_EQ(subscribe_list_add(list, "k2", "coap://a/2"), 0);
    ASSERT_EQ(subscribe_list_add(list, "k1", "coap://a/3"), 0);
    subscribe_entry *first = subscribe_list_next(list);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->uri, "coap://a/1");
    EXPECT_STREQ(first->value, "");
    EXPECT_EQ(subscribe_list_find(list, "k1"), first);
    EXPECT_STREQ(subscribe_list_find(first->next, "k1")->uri, "coap://a/3");
    EXPECT_EQ(subscribe_list_find(list, "k9"), nullptr);
    EXPECT_EQ(subscribe_list_next(nullptr), nullptr);
    subscribe_list_free(list);

    // Keys that begin one another, searched from the first real entry as
    // the forwarding does (the head's empty key would begin every key).
    list = subscribe_list_new();
    // Lookups need the whole key to match: "T1" does not find "T10", and "T" or "T1000" find
    // nothing.
    for (const char *k : {"T10", "T1", "T100"})
        ASSERT_EQ(subscribe_list_add(list, k, k), 0);
    first = subscribe_list_next(list);
    for (const char *k : {"T10", "T1", "T100"}) {
        subscribe_entry *e = subscribe_list_find(first, k);
        ASSERT_NE(e, nullptr) << k;
        EXPECT_STREQ(e->key, k);
    }
    EXPECT_EQ(subscribe_list_find(first, "T"), nullptr);
    EXPECT_EQ(subscribe_list_find(first, "T1000"), nullptr);

    std::string t255(255, 'u'), t256(256, 'u');
    // A 255-character uri fits and 256 is refused, as is a 256-character key or a null argument.
    EXPECT_EQ(subscribe_list_add(list, "k", t255.c_str()), 0);
    EXPECT_EQ(subscribe_list_add(list, "k", t256.c_str()), -1);
    EXPECT_EQ(subscribe_list_add(list, t256.c_str(), "u"), -1);
    EXPECT_EQ(subscribe_list_add(list, nullptr, "u"), -1);
    EXPECT_EQ(subscribe_list_add(nullptr, "k", "u"), -1);
    subscribe_list_free(list);
}

TEST(TriggerQueue, FifoOrderDuplicatesAndPopTrace) {
    cmd_entry head = named("header"), a = named("a"), b = named("b");
    // The queue head wraps the record given, so finding "header" returns the head node.
    trigger_queue *q = trigger_queue_new(&head);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->entry, &head);
    EXPECT_EQ(trigger_queue_first(q), nullptr);

    LogCapture log;
    EXPECT_EQ(trigger_queue_pop(q), nullptr);
    EXPECT_EQ(log.text(), ""); // nothing queued, no line

    // The same record may be queued more than once; pops follow push order and each one writes a
    // "pop:<name>" line.
    ASSERT_EQ(trigger_queue_push(q, &a), 0);
    ASSERT_EQ(trigger_queue_push(q, &b), 0);
    ASSERT_EQ(trigger_queue_push(q, &a), 0);
    EXPECT_EQ(trigger_queue_first(q)->entry, &a);
    EXPECT_EQ(trigger_queue_first(q)->entry, &a); // first does not remove
    EXPECT_EQ(trigger_queue_find(q, "b")->entry, &b);
    EXPECT_EQ(trigger_queue_find(q, "header"), q);
    EXPECT_EQ(trigger_queue_find(q, "zz"), nullptr);

    EXPECT_EQ(trigger_queue_pop(q), &a);
    EXPECT_EQ(trigger_queue_pop(q), &b);
    EXPECT_EQ(trigger_queue_pop(q), &a);
    EXPECT_EQ(trigger_queue_pop(q), nullptr);
    EXPECT_EQ(log.text(), "pop:a\npop:b\npop:a\n");

    EXPECT_EQ(trigger_queue_push(nullptr, &a), -1);
    EXPECT_EQ(trigger_queue_push(q, nullptr), -1);
    EXPECT_EQ(trigger_queue_pop(nullptr), nullptr);
    EXPECT_EQ(trigger_queue_first(nullptr), nullptr);
    trigger_queue_push(q, &b); // freed with the queue
    trigger_queue_free(q);
}

TEST(TriggerQueue, DropEveryNodeOfAnEntry) {
    cmd_entry head = named("header"), a = named("a"), b = named("b"), c = named("c");
    trigger_queue *q = trigger_queue_new(&head);
    for (cmd_entry *e : {&a, &b, &a, &c, &a})
        trigger_queue_push(q, e);
    // Drop removes every node of the record and returns how many, 3 here; the head stays.
    EXPECT_EQ(trigger_queue_drop(q, &a), 3);
    EXPECT_EQ(trigger_queue_drop(q, &a), 0);
    EXPECT_EQ(q->entry, &head);
    EXPECT_EQ(trigger_queue_pop(q), &b);
    EXPECT_EQ(trigger_queue_pop(q), &c);
    EXPECT_EQ(trigger_queue_pop(q), nullptr);
    EXPECT_EQ(trigger_queue_drop(nullptr, &a), -1);
    trigger_queue_free(q);
}

// Removing an end-point from its list must not leave it queued: the
// release hook drops its nodes before the record is freed (ASan checks
// that no freed record is handed out afterwards).
TEST(TriggerQueue, ReleaseHookDropsRemovedEntries) {
    cmd_list list = cmd_list_new();
    frame_block fb{};
    auto add = [&](const char *name, int origin) {
        return cmd_list_add(list, &fb, nullptr, name, "none", TYPE_RTU, "port1", "127.0.0.1", 502, "none", 0, 1, 0,
                            0, 0, 255, "1.0", -1, "off", "on", nullptr, "public", "private", origin);
    };
    // a and c have origin 0 and b origin 1, so after removing c and purging a, only b is left
    // queued.
    cmd_entry *a = add("a", 0), *b = add("b", 1), *c = add("c", 0);
    ASSERT_TRUE(a && b && c);
    trigger_queue *q = trigger_queue_new(list);
    // The hook drops a record's queued nodes before it is freed, so no freed record is handed out
    // by pop.
    auto hook = [](cmd_list, cmd_entry *e, void *ctx) { trigger_queue_drop(static_cast<trigger_queue *>(ctx), e); };
    ASSERT_EQ(cmd_entry_add_release_hook(hook, q), 0);
    for (cmd_entry *e : {a, b, c, a})
        trigger_queue_push(q, e);

    cmd_list_remove(list, c);
    free(c);
    cmd_list_purge(list); // takes a
    EXPECT_EQ(trigger_queue_pop(q), b);
    EXPECT_EQ(trigger_queue_pop(q), nullptr);

    EXPECT_EQ(cmd_entry_remove_release_hook(hook, q), 0);
    trigger_queue_free(q);
    cmd_list_free(list);
}

TEST(Containers, AddsReportRunningOutOfMemory) {
    sock_entry *socks = sock_list_new();
    msg_fifo *fifo = msg_fifo_new();
    subscribe_entry *subs = subscribe_list_new();
    cmd_entry head = named("header"), a = named("a");
    trigger_queue *q = trigger_queue_new(&head);
    queue_msg m{1, "text"};

    // While allocation fails, adds return null or -1, each _new returns null and the existing
    // containers stay unchanged; passing nullptr restores the default allocator, shown by the push
    // that then succeeds.
    containers_set_alloc(no_memory);
    EXPECT_EQ(sock_list_add(socks, "1.2.3.4", 1, -1), nullptr);
    EXPECT_EQ(msg_fifo_push(fifo, &m), -1);
    EXPECT_EQ(subscribe_list_add(subs, "k", "u"), -1);
    EXPECT_EQ(trigger_queue_push(q, &a), -1);
    EXPECT_EQ(sock_list_new(), nullptr);
    EXPECT_EQ(msg_fifo_new(), nullptr);
    EXPECT_EQ(subscribe_list_new(), nullptr);
    EXPECT_EQ(trigger_queue_new(&head), nullptr);
    containers_set_alloc(nullptr);

    EXPECT_EQ(socks->next, nullptr);
    EXPECT_EQ(msg_fifo_empty(fifo), -1);
    EXPECT_EQ(subs->next, nullptr);
    EXPECT_EQ(trigger_queue_first(q), nullptr);
    EXPECT_EQ(trigger_queue_push(q, &a), 0); // memory back
    sock_list_free(socks);
    msg_fifo_free(fifo);
    subscribe_list_free(subs);
    trigger_queue_free(q);
}
