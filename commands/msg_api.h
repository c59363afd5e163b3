// A small message interface over local datagram sockets: a participant
// binds a path of its own; a sender addresses participant N at
// "/tmp/.msg_api_N". Every datagram is one fixed-size record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum { MSG_API_TEXT_MAX = 1500, MSG_API_PATH_MAX = 107 };

struct msg_api_handle {
    int fd = -1;      // socket descriptor; -1 when closed
    std::string path; // where msg_api_open binds, at most 107 characters
};

struct msg_api_record {
    int32_t id;                  // the sender's socket descriptor
    char msg[MSG_API_TEXT_MAX];  // as many bytes as were sent, the rest zero
};
static_assert(sizeof(msg_api_record) == 1504, "the record is the wire format");

// "/tmp/.msg_api_<number>".
std::string msg_api_path(int number);

// Removes what is at the handle's path, creates a socket and binds it
// there: 0, or -1 (the handle is then closed, fd -1).
int msg_api_open(msg_api_handle *h);

// Waits for one record, prints "id:%ld" and "message:%s" lines on standard
// output when one arrived, then closes the handle (one record per open).
// 0 when a record was received, else -1.
int msg_api_recv(msg_api_handle *h, msg_api_record *rec);

// Connects the handle's socket to participant number and sends one record
// holding len bytes of msg: 1504, or -1 (connect or send failed, len above
// 1500). A null handle sends nothing and gives 0.
int msg_api_send(msg_api_handle *h, int number, const void *msg, size_t len);

// Closes the socket when open and marks the handle closed; always 0.
int msg_api_close(msg_api_handle *h);
