/*
 * Keeps four singly linked lists, each started by a header node that carries no data. They hold
 * sockets keyed by ip and port, a FIFO of queue messages, subscription key/uri pairs, and a queue
 * of pointers to cmd_entry records. All nodes come from one replaceable allocator and are released
 * with free(). Every add walks to the tail first. Look-ups start at the node given, so a search
 * starting from a header also tests the header.
 */
#include "core/containers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Zeroed memory matters because new nodes never set next. Any allocator installed instead must
// return zero-filled memory that free() can release.
void *default_alloc(size_t size) { return calloc(1, size); }

// Atomic so the allocator can be swapped while other threads create nodes; the relaxed load only
// makes the pointer itself read whole.
std::atomic<container_alloc_fn> g_alloc{default_alloc};

template <class T> T *new_node() { return static_cast<T *>(g_alloc.load(std::memory_order_relaxed)(sizeof(T))); }

// Texts longer than CONTAINER_TEXT_MAX characters are refused before strcpy. strnlen stops
// scanning at MAX+1, so an overlong text is not read to its end.
bool fits(const char *text) { return strnlen(text, CONTAINER_TEXT_MAX + 1) <= CONTAINER_TEXT_MAX; }

template <class T> T *last_of(T *head) {
    while (head->next)
        head = head->next;
    return head;
}

} // namespace

// Passing null restores the calloc default.
void containers_set_alloc(container_alloc_fn fn) { g_alloc = fn ? fn : default_alloc; }

// ------------------------------------------------------------- socket list

sock_entry *sock_list_new() {
    sock_entry *h = new_node<sock_entry>();
    if (!h)
        return nullptr;
    // The header gets port -1 and fd -1, so closing it closes nothing.
    strcpy(h->ip, "header");
    h->port = -1;
    h->fd = -1;
    return h;
}

sock_entry *sock_list_find(sock_entry *from, const char *ip, int port) {
    if (!ip)
        return nullptr;
    for (sock_entry *e = from; e; e = e->next)
        if (e->port == port && strcmp(e->ip, ip) == 0)
            return e;
    return nullptr;
}

sock_entry *sock_list_add(sock_entry *list, const char *ip, int port, int fd) {
    if (!list || !ip || !fits(ip))
        return nullptr;
    sock_entry *e = new_node<sock_entry>();
    if (!e)
        return nullptr;
    strcpy(e->ip, ip);
    e->port = port;
    e->fd = fd;
    last_of(list)->next = e;
    return e;
}

int sock_entry_close(sock_entry *node) {
    if (!node)
        return -1;
    // fd is reset to -1, so a second close, or freeing the list later, does not close a number the
    // system may since have reused.
    if (node->fd >= 0)
        close(node->fd);
    node->fd = -1;
    return 0;
}

int sock_list_del(sock_entry *head, const char *ip, int port) {
    if (!head || !ip)
        return -1;
    // Starts at the first real node, so the header is never removed, and only the first matching
    // node is deleted.
    for (sock_entry *prev = head; prev->next; prev = prev->next) {
        sock_entry *e = prev->next;
        if (e->port == port && strcmp(e->ip, ip) == 0) {
            prev->next = e->next;
            sock_entry_close(e); // the node owns its socket
            free(e);
            return 0;
        }
    }
    return -1;
}

void sock_list_free(sock_entry *head) {
    while (head) {
        sock_entry *next = head->next;
        sock_entry_close(head);
        free(head);
        head = next;
    }
}

// ------------------------------------------------------------ message FIFO

msg_fifo *msg_fifo_new() {
    msg_fifo *h = new_node<msg_fifo>();
    if (!h)
        return nullptr;
    // The header's own message is never popped, because pop always takes fifo->next.
    strcpy(h->msg.mtext, "header");
    return h;
}

int msg_fifo_push(msg_fifo *fifo, const queue_msg *message) {
    if (!fifo || !message)
        return -1;
    msg_fifo *n = new_node<msg_fifo>();
    if (!n)
        return -1;
    n->msg = *message;
    // The copy is cut at QUEUE_TEXT_MAX, so every stored text is terminated even when the sender's
    // was not.
    n->msg.mtext[QUEUE_TEXT_MAX] = '\0';
    last_of(fifo)->next = n;
    return 0;
}

int msg_fifo_pop(msg_fifo *fifo, queue_msg *out) {
    if (!fifo || !out || !fifo->next)
        return -1;
    msg_fifo *n = fifo->next;
    *out = n->msg;
    fifo->next = n->next;
    free(n);
    return 0;
}

// Note the sense: -1 means empty (or a null fifo), and 0 means at least one message is waiting.
int msg_fifo_empty(const msg_fifo *fifo) { return (!fifo || !fifo->next) ? -1 : 0; }

void msg_fifo_free(msg_fifo *fifo) {
    while (fifo) {
        msg_fifo *next = fifo->next;
        free(fifo);
        fifo = next;
    }
}

// ------------------------------------------------------- subscription list

subscribe_entry *subscribe_list_new() {
    subscribe_entry *h = new_node<subscribe_entry>();
    if (!h)
        return nullptr;
    strcpy(h->uri, "header");
    return h;
}

int subscribe_list_add(subscribe_entry *list, const char *key, const char *uri) {
    if (!list || !key || !uri || !fits(key) || !fits(uri))
        return -1;
    subscribe_entry *e = new_node<subscribe_entry>();
    if (!e)
        return -1;
    strcpy(e->key, key);
    strcpy(e->uri, uri);
    last_of(list)->next = e;
    return 0;
}

subscribe_entry *subscribe_list_next(subscribe_entry *node) { return node ? node->next : nullptr; }

subscribe_entry *subscribe_list_find(subscribe_entry *from, const char *key) {
    if (!key)
        return nullptr;
    for (subscribe_entry *e = from; e; e = e->next)
        if (strcmp(e->key, key) == 0)
            return e;
    return nullptr;
}

void subscribe_list_free(subscribe_entry *head) {
    while (head) {
        subscribe_entry *next = head->next;
        free(head);
        head = next;
    }
}

// ----------------------------------------------------------- trigger queue

trigger_queue *trigger_queue_new(cmd_entry *poll_list_head) {
    trigger_queue *h = new_node<trigger_queue>();
    // The header node holds the poll list head as its entry.
    if (h)
        h->entry = poll_list_head;
    return h;
}

int trigger_queue_push(trigger_queue *queue, cmd_entry *entry) {
    if (!queue || !entry)
        return -1;
    trigger_queue *n = new_node<trigger_queue>();
    if (!n)
        return -1;
    n->entry = entry;
    last_of(queue)->next = n;
    return 0;
}

trigger_queue *trigger_queue_first(trigger_queue *queue) { return queue ? queue->next : nullptr; }

cmd_entry *trigger_queue_pop(trigger_queue *queue) {
    if (!queue || !queue->next)
        return nullptr;
    trigger_queue *n = queue->next;
    cmd_entry *e = n->entry;
    queue->next = n->next;
    free(n);
    // Only the queue node is freed. The cmd_entry it pointed to stays alive and is returned to the
    // caller.
    log_printf(5, "pop:%s\n", e->fieldname ? e->fieldname : "");
    return e;
}

trigger_queue *trigger_queue_find(trigger_queue *from, const char *name) {
    if (!name)
        return nullptr;
    for (trigger_queue *n = from; n; n = n->next)
        if (n->entry && n->entry->fieldname && strcmp(n->entry->fieldname, name) == 0)
            return n;
    return nullptr;
}

// Removes every node pointing at entry, not just the first, and returns how many were removed.
// prev stays put after a removal, so consecutive matches are all caught. The header node is never
// inspected.
int trigger_queue_drop(trigger_queue *queue, const cmd_entry *entry) {
    if (!queue || !entry)
        return -1;
    int dropped = 0;
    trigger_queue *prev = queue;
    while (prev->next) {
        trigger_queue *n = prev->next;
        if (n->entry == entry) {
            prev->next = n->next;
            free(n);
            dropped++;
        } else {
            prev = n;
        }
    }
    return dropped;
}

// Only queue nodes are freed; the cmd_entry records they point at belong to their own list.
void trigger_queue_free(trigger_queue *queue) {
    while (queue) {
        trigger_queue *next = queue->next;
        free(queue);
        queue = next;
    }
}
