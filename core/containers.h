// Small singly linked containers behind head nodes: the socket cache list,
// the received-message FIFO, the subscription list and the trigger queue.
// None of them locks; their users guard them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/cmd_entry.h"
#include "core/log.h"
#include "core/queue_contract.h"

enum { CONTAINER_TEXT_MAX = 255 }; // characters of ip, key and uri texts

// One cached TCP connection; the node owns its socket.
struct sock_entry {
    char ip[CONTAINER_TEXT_MAX + 1];
    int32_t port;
    int32_t fd; // -1 when closed
    sock_entry *next;
};

sock_entry *sock_list_new();
sock_entry *sock_list_find(sock_entry *from, const char *ip, int port);
// null for a null list or ip, an ip over 255 characters, or no memory.
sock_entry *sock_list_add(sock_entry *list, const char *ip, int port, int fd);
int sock_entry_close(sock_entry *node);
// Unlinks, closes and frees the first node after the head with ip and port.
int sock_list_del(sock_entry *head, const char *ip, int port);
// Closes every socket and frees the whole list, head included.
void sock_list_free(sock_entry *head);

// FIFO of received queue messages; the head's text is "header".
struct msg_fifo {
    queue_msg msg; // a full 1500-byte text plus its terminator
    msg_fifo *next;
};

msg_fifo *msg_fifo_new();
// -1 for a null argument or when memory runs out (message dropped).
int msg_fifo_push(msg_fifo *fifo, const queue_msg *message);
int msg_fifo_pop(msg_fifo *fifo, queue_msg *out);
int msg_fifo_empty(const msg_fifo *fifo); // -1 when null or empty, else 0
void msg_fifo_free(msg_fifo *fifo);

struct subscribe_entry {
    char key[CONTAINER_TEXT_MAX + 1];
    char uri[CONTAINER_TEXT_MAX + 1];
    char value[CONTAINER_TEXT_MAX + 1];
    subscribe_entry *next;
};

subscribe_entry *subscribe_list_new();
// -1 for a null argument, a text over 255 characters or no memory.
int subscribe_list_add(subscribe_entry *list, const char *key, const char *uri);
subscribe_entry *subscribe_list_next(subscribe_entry *node);
subscribe_entry *subscribe_list_find(subscribe_entry *from, const char *key);
void subscribe_list_free(subscribe_entry *head);

// Per-channel queue of end-points to poll out of turn. The head's entry is
// the poll-list head; nodes refer to end-points they do not own.
struct trigger_queue {
    cmd_entry *entry;
    trigger_queue *next;
};

trigger_queue *trigger_queue_new(cmd_entry *poll_list_head);
// -1 for a null argument or when memory runs out (nothing added).
int trigger_queue_push(trigger_queue *queue, cmd_entry *entry);
trigger_queue *trigger_queue_first(trigger_queue *queue);
cmd_entry *trigger_queue_pop(trigger_queue *queue);
trigger_queue *trigger_queue_find(trigger_queue *from, const char *name);
// Unlinks and frees every queued node that refers to entry (for an
// end-point about to be freed); returns the number dropped, -1 for null.
int trigger_queue_drop(trigger_queue *queue, const cmd_entry *entry);
void trigger_queue_free(trigger_queue *queue);

// Allocation used by the containers (zero-filled). Tests replace it to
// simulate memory running out; null restores the default.
typedef void *(*container_alloc_fn)(size_t size);
void containers_set_alloc(container_alloc_fn fn);
