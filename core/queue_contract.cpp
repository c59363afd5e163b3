/*
 * Reads and changes System V message queue limits by key: one helper sets an existing queue's byte
 * limit, and the other tells whether a message of a given size still fits.
 */
#include "core/queue_contract.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>

#include "core/log.h"

int queue_set_size(key_t key, int bytes) {
    int id = msgget(key, 0666);
    if (id < 0)
        return -1;
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0) {
        log_printf(1, "queue %d stat fail(%d)\n", static_cast<int>(key), errno);
        return -1;
    }
    ds.msg_qbytes = static_cast<msglen_t>(bytes);
    if (msgctl(id, IPC_SET, &ds) != 0) {
        log_printf(1, "queue %d set size fail(%d)\n", static_cast<int>(key), errno);
        return -1;
    }
    return 0;
}

int queue_has_room(key_t key, size_t size) {
    int id = msgget(key, IPC_CREAT | 0666);
    if (id < 0)
        return -1;
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0)
        return -1;
    // A full or overfull queue is refused first, so the subtraction below never wraps.
    if (ds.msg_cbytes >= ds.msg_qbytes)
        return -1;
    // Strictly less: with 16384 bytes allowed and 16000 queued, 383 bytes fit but 384 do not.
    return size < static_cast<size_t>(ds.msg_qbytes - ds.msg_cbytes) ? 0 : -1;
}
